"""Plugin stages and scopes."""
import pickle

import pytest

from vornik.jobrig.plugins import stages
from vornik.jobrig.plugins.stages import PluginStage, Scope

TABLE = [
    # member, is_pre, is_post, scope, counterpart
    (PluginStage.pre_job, True, False, Scope.job, PluginStage.post_job),
    (PluginStage.post_job, False, True, Scope.job, PluginStage.pre_job),
    (PluginStage.pre_task, True, False, Scope.task, PluginStage.post_task),
    (PluginStage.post_task, False, True, Scope.task, PluginStage.pre_task),
]


@pytest.mark.parametrize("member,is_pre,is_post,scope,counterpart", TABLE)
def test_stage_table(member, is_pre, is_post, scope, counterpart):
    assert member.value == member.name
    assert member.is_pre is is_pre and member.is_post is is_post
    assert member.scope is scope
    assert member.counterpart is counterpart
    assert member.counterpart.counterpart is member
    assert PluginStage(member.value) is member
    assert PluginStage(member) is member
    assert pickle.loads(pickle.dumps(member)) is member


def test_iteration_order_and_values():
    assert [s.value for s in PluginStage] == ["pre_job", "post_job", "pre_task", "post_task"]
    assert [s.value for s in Scope] == ["job", "task"]
    assert Scope("task") is Scope.task


@pytest.mark.parametrize("bad", ["pre", "PRE_JOB", "job", "", "pre_job "])
def test_unknown_value_fails(bad):
    with pytest.raises(ValueError):
        PluginStage(bad)


def test_module_marker():
    assert stages.__jobrig_infra__ is True
