/*
 * Pins down which names count as secret and how their values are hidden, first in a list of
 * command-line words, then in free text such as log lines. Each table row gives an input and its
 * exact expected output, so the text around a secret must survive unchanged as well. Every hidden
 * value becomes the same run of asterisks, whatever its length, so the mask does not reveal how
 * long the secret was.
 */
#include "core/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::secrets::mask_text;
using core::secrets::mask_words;
using core::secrets::secret_name;
using Words = std::vector<std::string>;

// Letter case and the separator style do not stop a match: "PASSWORD", "client-secret" and
// "authToken" all count. Matching is not a plain substring search, though: "key" is secret while
// "keys" and "liveview_keepalive" are not.
TEST(SecretName, WhichNamesHoldSecrets) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"liveview_callback_token", true},
      {"--liveview-callback-token", true},
      {"PASSWORD", true},
      {"db_passwd", true},
      {"client-secret", true},
      {"API_KEY", true},
      {"apikey", true},
      {"key", true},
      {"aws.credentials", true},
      {"authToken", true},
      {"liveview_keepalive", false},
      {"keys", false},
      {"dossier_dir", false},
      {"clean_file", false},
      {"liveview_callback_url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_name(c.name), c.secret) << c.name;
}

TEST(MaskWords, CommandLines) {
  struct Case {
    // Both lists have the same length in each row: a value is masked inside its own word, and
    // words are neither dropped nor joined.
    Words in, out;
  } cases[] = {
      // Both option forms, with the value as the next word or after "=".
      {{"vornik", "-liveview_callback_token", "T0K", "-x"},
       {"vornik", "-liveview_callback_token", "*********", "-x"}},
      {{"--liveview-callback-token", "T0K"}, {"--liveview-callback-token", "*********"}},
      {{"--liveview-callback-token=T0K"}, {"--liveview-callback-token=*********"}},
      {{"--db-password=a=b c"}, {"--db-password=*********"}},
      {{"-api_key", "-starts-with-dash"}, {"-api_key", "*********"}},
      {{"--secret"}, {"--secret"}},
      // User-info in any address, a password holding "@" too; the host stays.
      {{"-rerun_file", "https://user:pa@ss@host:8080/x.zip"},
       {"-rerun_file", "https://*********@host:8080/x.zip"}},
      {{"ssh://tok@lab"}, {"ssh://*********@lab"}},
      {{"https://host/x@y"}, {"https://host/x@y"}},
      {{"--clean-file", "https://h/a.yaml", "http://u:p@h"},
       {"--clean-file", "https://h/a.yaml", "http://*********@h"}},
      // key=value words and query parameters.
      {{"password=hunter2"}, {"password=*********"}},
      {{"MY_TOKEN=a,b"}, {"MY_TOKEN=*********"}},
      {{"--callback-url", "https://h/cb?token=abc&job=1"},
       {"--callback-url", "https://h/cb?token=*********&job=1"}},
      {{"name=value", "x==token"}, {"name=value", "x==token"}},
      // Nothing secret: unchanged.
      {{"-liveview_keepalive", "job.py", "-dossier_dir", "/tmp/d"},
       {"-liveview_keepalive", "job.py", "-dossier_dir", "/tmp/d"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Joined only for the failure message, since the words of a case have no single string to
    // print.
    for (const auto& w : c.in) shown += w + " ";
    EXPECT_EQ(mask_words(c.in), c.out) << shown;
  }
}

TEST(MaskText, LogLinesAndPrintedValues) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"BringUp kwargs: {'cli_args': Namespace(job_uid='j', liveview_callback_token='T0K', x=1)}",
       "BringUp kwargs: {'cli_args': Namespace(job_uid='j', liveview_callback_token='*********', "
       "x=1)}"},
      {"Namespace(api_key=1234, b=2)", "Namespace(api_key=*********, b=2)"},
      {"password=\"two words\" next", "password=\"*********\" next"},
      {"{'MY_PASSWORD': 'p w', 'HOME': '/root'}", "{'MY_PASSWORD': '*********', 'HOME': '/root'}"},
      {"{\"token\": \"abc\", \"n\": 1}", "{\"token\": \"*********\", \"n\": 1}"},
      {"{'retries': 3, 'key': 17}", "{'retries': 3, 'key': *********}"},
      {"run -liveview_callback_token T0K -q", "run -liveview_callback_token ********* -q"},
      {"['vornik', '--x-token', 'T0K', '-q']", "['vornik', '--x-token', '*********', '-q']"},
      {"argv: ['--x-token', 'a b']", "argv: ['--x-token', '*********']"},
      {"Unable to fetch https://u:p@ss@h/x.zip: refused",
       "Unable to fetch https://*********@h/x.zip: refused"},
      {"'https://tok@h/a.yaml' and http://h/b", "'https://*********@h/a.yaml' and http://h/b"},
      {"--token=https://u:p@h/x", "--token=*********"},
      {"plain text, nothing: to hide = here", "plain text, nothing: to hide = here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_text(c.in), c.out) << c.in;
}

}  // namespace
