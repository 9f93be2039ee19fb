// The report server program: started by ReportServer.start_server, never by hand.
#include "core/report/server.hpp"

int main(int argc, char** argv) { return core::report::server_main(argc, argv); }
