"""The clean stand-ins together, in the order the clean plugin uses them after a bring-up."""
import yaml

from vornik.bringup import BringUp
from vornik.clean import utils
from vornik.clean.loader import PurgoFileLoader
from vornik.purgo.engine import PurgoEngine
from vornik.topology import loader

LOGICAL = """\
testbed: {name: lab}
devices:
  lr1: {logical: true, os: iosxe}
  lr2: {logical: true, os: iosxe}
  r3: {os: nxos}
"""

CLEAN = """\
cleaners:
  PurgoClean: {devices: [lr1, lr2, r3], steps: [connect, load, reload]}
devices:
  lr1: {template: base}
  lr2: {images: [/img/lr2.bin]}
  r3: {images: [/img/r3.bin]}
templates:
  base: {images: [/img/base.bin]}
bringup:
  DemoWorker: {jit_clean: {devices: {lr1: {timeout: 5}}}}
"""


def test_bring_up_rename_reload_and_clean(tmp_path):
    logical = tmp_path / "logical.yaml"
    logical.write_text(LOGICAL)
    clean = tmp_path / "clean.yaml"
    clean.write_text(CLEAN)
    assert utils.testbed_config_contains_logical_routers(str(logical))

    first = PurgoFileLoader(testbed=None, logical_testbed_file=str(logical), invoke_clean=True)
    config = first.load(str(clean), image_sets=utils.get_image_sets(None), clean_separator=":")
    settings = next(iter(config["bringup"].values()))

    ctx = BringUp(taskid="T1", skip_teardown=False, jobrig=True, bringup_clean_config=settings,
                  clean_config=config, testbed_file=None, logical_testbed_file=str(logical),
                  dossier_dir=str(tmp_path), debug=False, cli_args=None)
    ctx.__enter__()
    actual = loader.load(ctx.topology_config)
    assert list(actual.devices) == ["lr1-T1", "lr2-T1", "r3"]
    assert ctx.output_clean_config == {"devices": {"lr1-T1": {"timeout": 5}}}

    cleandefs = list(config["cleaners"].values())
    utils.update_cleandefs_with_actual_device_names(actual, *cleandefs)
    assert cleandefs[0]["devices"] == ["lr1-T1", "lr2-T1", "r3"]

    reloaded = PurgoFileLoader(testbed=actual, logical_testbed_file=str(logical)).load(
        str(clean), image_sets=utils.get_image_sets(None), clean_template_action="merge")
    assert reloaded["devices"] == {"lr1-T1": {"images": ["/img/base.bin"]},
                                   "lr2-T1": {"images": ["/img/lr2.bin"]},
                                   "r3": {"images": ["/img/r3.bin"]}}
    utils.save_clean_config_to_file(reloaded, str(tmp_path), file_name="testbed_T1.clean.extended.yaml")
    assert yaml.safe_load((tmp_path / "testbed_T1.clean.extended.yaml").read_text()) == reloaded

    PurgoEngine.update_testbed(actual, **reloaded["devices"])
    engine = PurgoEngine.from_cleandefs(*cleandefs, debug_=False, reporter=None)
    names = utils.validate_clean_devices("[[lr2-T1, r3], lr1-T1]")
    engine.clean(devices=[[actual.devices[n] for n in g if n in actual.devices] for g in names],
                 task=None, lcl_logger=None)
    assert [(h["device"], h["images"]) for h in engine.history] == [
        ("lr2-T1", ["/img/lr2.bin"]), ("r3", ["/img/r3.bin"]), ("lr1-T1", ["/img/base.bin"])]

    ctx.__exit__(None, None, None)
    assert ctx.up is False
