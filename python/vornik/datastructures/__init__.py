from vornik.datastructures._datastructures import (  # noqa: F401
    AttrDict, MetaClassFactory, NestedAttrDict, OrderableDict)
