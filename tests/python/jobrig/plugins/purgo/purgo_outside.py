"""Makes the clean framework modules importable where none is installed."""
import importlib
import sys
import types

# The clean framework modules are reached by module path; where none is installed the plugin
# module still has to import, so an empty one stands there (each test replaces the names it uses).
_OUTSIDE = {
    "vornik.bringup": ["BringUp"],
    "vornik.clean.utils": ["testbed_config_contains_logical_routers",
                           "update_cleandefs_with_actual_device_names", "validate_clean_devices",
                           "get_image_sets", "save_clean_config_to_file"],
    "vornik.clean.loader": ["PurgoFileLoader"],
    "vornik.purgo.engine": ["PurgoEngine"],
    "vornik.topology": ["loader"],
}


def _placeholder(name, attrs):
    mod = types.ModuleType(name)
    for attr in attrs:
        setattr(mod, attr, None)
    sys.modules[name] = mod


for _name, _attrs in _OUTSIDE.items():
    try:
        importlib.import_module(_name)
    except ImportError:
        _placeholder(_name, _attrs)

