"""Cell library stand-in: cells with ports over a KLayout layout, and their port connectivity.

`kdb` is klayout.db and `rdb` the KLayout report database module; `kcl` is the default layout.
"""

import klayout.db as kdb
import klayout.rdb as rdb

from . import kcell
from .extraction import NetlistExtraction
from .kcell import (
    PROPID,
    CrossSection,
    Instance,
    Instances,
    KCell,
    KCLayout,
    Placement,
    Port,
    Ports,
    kcl,
)

__all__ = [
    "PROPID",
    "CrossSection",
    "Instance",
    "Instances",
    "KCLayout",
    "KCell",
    "NetlistExtraction",
    "Placement",
    "Port",
    "Ports",
    "kcell",
    "kcl",
    "kdb",
    "rdb",
]
