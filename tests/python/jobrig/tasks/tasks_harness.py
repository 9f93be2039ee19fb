"""A small test harness for the task tests: runs the script's main(reporter, **kwargs)."""
import runpy


class VXReporter:
    def __init__(self, client, dossier_dir, task_id):
        self.client = client
        self.dossier_dir = dossier_dir
        self.task_id = task_id


class Main:
    def run(self, testable, reporter, **kwargs):
        return runpy.run_path(testable)["main"](reporter=reporter, **kwargs)
