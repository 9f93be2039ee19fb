"""Points the task-log handler at the job log and at each task's log, as the job-log and
task-log plugins do, for runs where those plugins are not installed."""
import os

from vornik.jobrig.plugins.bases import BasePlugin
from vornik.log import managed_handlers


class JobLogStandIn(BasePlugin):
    def pre_job(self, job):
        managed_handlers.tasklog.changeFile(os.path.join(self.runtime.directory,
                                                         "JobLog." + job.name))

    def pre_task(self, task):
        managed_handlers.tasklog.changeFile(os.path.join(self.runtime.directory,
                                                         "TaskLog." + task.taskid))
