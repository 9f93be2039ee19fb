"""A job component for whole runs whose run lets an ordinary error escape after the job ran."""
from vornik.jobrig.job import Job


class CrashingJob(Job):
    def run(self):
        super().run()
        raise RuntimeError("escaped the run")
