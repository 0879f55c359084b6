"""Layout-library stand-in: cell factories, PDKs and circuit templates over layokit and KLayout.

`kdb` is klayout.db, `rdb` klayout.rdb, `lyk` the cell library layokit; `placing` places components
port to port (docs/cells.md).
"""

import klayout.db as kdb
import klayout.rdb as rdb

import layokit as lyk

from . import pdks, placing, read
from .cell import cell
from .pdk import Pdk, get_active_pdk, get_component

__all__ = ["Pdk", "cell", "get_active_pdk", "get_component", "kdb", "lyk", "pdks", "placing", "rdb", "read"]
