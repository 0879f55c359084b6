"""Cells, instances and ports over a KLayout layout.

A `KCell` is a KLayout cell with optical (or other) ports. Placements and port positions are kept on the
database grid as integers, so that "two ports meet" is an exact comparison: no floating-point tolerance is
involved anywhere in connectivity. Micrometre values (`DCplxTrans`, `DBox`) are derived from the integers.
"""

from __future__ import annotations

import itertools
import math
import os
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, NamedTuple

import klayout.db as kdb

from .extraction import NetlistExtraction, extract
from .grid import PROPID, _round_half_away, angle_code, normalize_angle

__all__ = [
    "PROPID",
    "CrossSection",
    "Instance",
    "Instances",
    "KCLayout",
    "KCell",
    "Placement",
    "Port",
    "Ports",
    "angle_code",
    "kcl",
    "normalize_angle",
]


# --- placements ------------------------------------------------------------------------------------


class Placement(NamedTuple):
    """A placement on the database grid, applied as KLayout does: mirror at the x axis, rotate, shift."""

    dx: int = 0
    dy: int = 0
    angle: float = 0.0
    mirror: bool = False

    @classmethod
    def from_dcplx_trans(cls, trans: kdb.DCplxTrans, dbu: float) -> Placement:
        if abs(trans.mag - 1.0) > 1e-12:
            raise ValueError(f"magnified placements are not supported (magnification {trans.mag})")
        return cls(
            _round_half_away(trans.disp.x / dbu),
            _round_half_away(trans.disp.y / dbu),
            normalize_angle(trans.angle),
            bool(trans.is_mirror()),
        )

    @classmethod
    def from_trans(cls, trans: kdb.Trans) -> Placement:
        return cls(trans.disp.x, trans.disp.y, float(trans.angle * 90), bool(trans.is_mirror()))

    def point(self, x: int, y: int) -> tuple[int, int]:
        """Transforms a grid point; exact for multiples of 90 degrees, rounded to the grid otherwise."""
        if self.mirror:
            y = -y
        a = self.angle
        if a == 0.0:
            return x + self.dx, y + self.dy
        if a == 90.0:
            return -y + self.dx, x + self.dy
        if a == 180.0:
            return -x + self.dx, -y + self.dy
        if a == 270.0:
            return y + self.dx, -x + self.dy
        r = math.radians(a)
        c, s = math.cos(r), math.sin(r)
        return _round_half_away(x * c - y * s) + self.dx, _round_half_away(x * s + y * c) + self.dy

    def direction(self, angle: float) -> float:
        """Transforms a direction given in degrees."""
        return normalize_angle(self.angle + (-angle if self.mirror else angle))

    def dcplx_trans(self, dbu: float) -> kdb.DCplxTrans:
        return kdb.DCplxTrans(1.0, self.angle, self.mirror, self.dx * dbu, self.dy * dbu)


# --- layout ----------------------------------------------------------------------------------------


class KCLayout:
    """A KLayout layout (editable, so instance references stay valid) and the KCells made in it."""

    def __init__(self, name: str = "default", dbu: float = 0.001):
        self.name = name
        self.layout = kdb.Layout(True)
        self.layout.dbu = dbu
        self._kcells: dict[int, KCell] = {}
        # Cells built by factories: cell name -> (origin of the factory, cell). See `factory_cell`.
        self._factory_cells: dict[str, tuple[object, KCell]] = {}
        self._unnamed = itertools.count(1)

    def __repr__(self) -> str:
        return f"KCLayout({self.name!r}, dbu={self.dbu}, cells={len(self._kcells)})"

    @property
    def dbu(self) -> float:
        return self.layout.dbu

    def to_um(self, n_dbu: float) -> float:
        """Database units to micrometres (a real number, never rounded to the grid)."""
        return float(n_dbu) * self.layout.dbu

    def to_dbu(self, um: float) -> int:
        """Micrometres to database units, rounded to the grid the way KLayout rounds."""
        return _round_half_away(float(um) / self.layout.dbu)

    def layer(self, layer: int | tuple[int, int] | kdb.LayerInfo, datatype: int = 0) -> int:
        """Layer index of (layer, datatype), created on first use."""
        if isinstance(layer, kdb.LayerInfo):
            return self.layout.layer(layer)
        if isinstance(layer, tuple):
            layer, datatype = layer
        return self.layout.layer(int(layer), int(datatype))

    def create_cell(self, name: str | None = None) -> KCell:
        return KCell(name, kcl=self)

    def __getitem__(self, name: str) -> KCell:
        kdb_cell = self.layout.cell(name)
        if kdb_cell is None or kdb_cell.cell_index() not in self._kcells:
            raise KeyError(f"layout {self.name!r} has no cell named {name!r}")
        return self._kcells[kdb_cell.cell_index()]

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self.layout.has_cell(name)

    def __iter__(self) -> Iterator[KCell]:
        return iter(list(self._kcells.values()))

    def delete_cell(self, cell: KCell) -> None:
        """Removes a cell (and its placements in other cells) from the layout."""
        if self._kcells.get(cell._index) is not cell:
            raise ValueError(f"cell {cell.name!r} is not a cell of layout {self.name!r}")
        for parent in self._kcells.values():
            if parent is not cell:
                parent.insts._forget_child(cell)
                parent._children.pop(cell._index, None)
        entry = self._factory_cells.get(cell.name)
        if entry is not None and entry[1] is cell:
            del self._factory_cells[cell.name]
        del self._kcells[cell._index]
        self.layout.delete_cell(cell._index)
        cell._deleted = True

    def factory_cell(self, name: str, origin: object, build: Callable[[], KCell],
                     settings: Mapping[str, Any] | None = None) -> KCell:
        """The cell `name` built once by `build`; later calls with the same origin return it.

        `settings` are the arguments the factory made the cell with (defaults included); the new cell
        keeps a copy as its read-only `settings`.

        `origin` identifies the factory (e.g. its module and qualified name), so that two different
        factories that would make the same cell name are refused instead of silently sharing a cell.
        When `build` fails, the cells it made that no factory owns are deleted again, so that a retry
        does not run into a half-built cell of the same name.
        """
        entry = self._factory_cells.get(name)
        if entry is not None:
            owner, cell = entry
            if owner != origin:
                raise ValueError(f"cell name {name!r} is already used by the cell factory {owner}")
            return cell
        if self.layout.has_cell(name):
            raise ValueError(f"cell name {name!r} is already used by a cell of layout {self.name!r}")
        before = set(self._kcells)
        try:
            cell = build()
            if not isinstance(cell, KCell) or cell.kcl is not self:
                raise TypeError(
                    f"the factory for {name!r} returned {cell!r}, not a KCell of layout {self.name!r}"
                )
            owned = {c._index for _, c in self._factory_cells.values()}
            if cell._index not in owned:
                # A new cell takes the factory's name; a cell another factory already owns (a factory
                # returning another factory's cell) keeps its own name.
                cell.name = name
                cell._settings = MappingProxyType(dict(settings or {}))
        except BaseException:
            owned = {c._index for _, c in self._factory_cells.values()}
            for index in sorted(set(self._kcells) - before - owned, reverse=True):
                self.delete_cell(self._kcells[index])
            raise
        self._factory_cells[name] = (origin, cell)
        return cell

    def _register(self, cell: KCell, name: str | None) -> kdb.Cell:
        if name is None:
            name = f"Unnamed_{next(self._unnamed)}"
            while self.layout.has_cell(name):
                name = f"Unnamed_{next(self._unnamed)}"
        elif not isinstance(name, str) or not name:
            raise TypeError(f"a cell name must be a non-empty text, not {name!r}")
        elif self.layout.has_cell(name):
            # KLayout's create_cell would rename the new cell instead (X$1); a silent rename would
            # break every look-up by name, so a taken name is refused.
            raise ValueError(f"layout {self.name!r} already has a cell named {name!r}")
        kdb_cell = self.layout.create_cell(name)
        self._kcells[kdb_cell.cell_index()] = cell
        return kdb_cell


# --- ports -----------------------------------------------------------------------------------------


@dataclass(frozen=True)
class CrossSection:
    """The waveguide a port belongs to: width in database units and the layer index."""

    width: int
    layer: int


class Port:
    """A port: a position on the grid, a direction pointing out of the component, a width and a type.

    `dcplx_trans` has its origin at the port centre and its x axis along the port direction.
    """

    __slots__ = ("name", "x_dbu", "y_dbu", "angle", "mirror", "cross_section", "port_type", "kcl")

    def __init__(
        self,
        name: str,
        *,
        kcl: KCLayout,
        width: int,
        layer: int | tuple[int, int] | kdb.LayerInfo,
        trans: kdb.Trans | None = None,
        dcplx_trans: kdb.DCplxTrans | None = None,
        center: tuple[float, float] | None = None,
        orientation: float | None = None,
        port_type: str = "optical",
    ):
        if not isinstance(name, str) or not name:
            raise TypeError(f"a port name must be a non-empty text, not {name!r}")
        if isinstance(width, bool) or not isinstance(width, int):
            raise TypeError(
                f"port {name!r}: width is in database units and must be an int, not {width!r}"
                " (convert micrometres with kcl.to_dbu)"
            )
        if width <= 0:
            raise ValueError(f"port {name!r}: width must be positive, got {width}")
        if not isinstance(port_type, str) or not port_type:
            raise TypeError(f"port {name!r}: port_type must be a non-empty text, not {port_type!r}")
        given = [trans is not None, dcplx_trans is not None, center is not None]
        if sum(given) != 1:
            raise TypeError(f"port {name!r}: give exactly one of trans, dcplx_trans or center")
        if trans is not None:
            placement = Placement.from_trans(trans)
        elif dcplx_trans is not None:
            placement = Placement.from_dcplx_trans(dcplx_trans, kcl.dbu)
        else:
            placement = Placement(
                kcl.to_dbu(center[0]), kcl.to_dbu(center[1]), normalize_angle(orientation or 0.0), False
            )
        self._set(name, kcl, placement.dx, placement.dy, placement.angle, placement.mirror,
                  CrossSection(width, kcl.layer(layer)), port_type)

    def _set(self, name, kcl, x, y, angle, mirror, cross_section, port_type) -> None:
        self.name = name
        self.kcl = kcl
        self.x_dbu = x
        self.y_dbu = y
        self.angle = angle
        self.mirror = mirror
        self.cross_section = cross_section
        self.port_type = port_type

    @classmethod
    def _raw(cls, name, kcl, x, y, angle, mirror, cross_section, port_type) -> Port:
        port = cls.__new__(cls)
        port._set(name, kcl, x, y, angle, mirror, cross_section, port_type)
        return port

    def copy(self, name: str | None = None) -> Port:
        return Port._raw(name or self.name, self.kcl, self.x_dbu, self.y_dbu, self.angle, self.mirror,
                         self.cross_section, self.port_type)

    def placed(self, placement: Placement) -> Port:
        """This port as seen from the parent of a child placed with `placement`."""
        x, y = placement.point(self.x_dbu, self.y_dbu)
        return Port._raw(self.name, self.kcl, x, y, placement.direction(self.angle),
                         self.mirror != placement.mirror, self.cross_section, self.port_type)

    @property
    def width(self) -> int:
        return self.cross_section.width

    @property
    def layer(self) -> int:
        return self.cross_section.layer

    @property
    def center(self) -> tuple[float, float]:
        return (self.kcl.to_um(self.x_dbu), self.kcl.to_um(self.y_dbu))

    @property
    def orientation(self) -> float:
        return self.angle

    @property
    def dcplx_trans(self) -> kdb.DCplxTrans:
        dbu = self.kcl.dbu
        return kdb.DCplxTrans(1.0, self.angle, self.mirror, self.x_dbu * dbu, self.y_dbu * dbu)

    @property
    def trans(self) -> kdb.Trans:
        """The port frame in database units; only for directions that are multiples of 90 degrees."""
        if self.angle % 90.0 != 0.0:
            raise ValueError(f"port {self.name!r} points at {self.angle} degrees: no kdb.Trans for it")
        return kdb.Trans(int(self.angle // 90), self.mirror, self.x_dbu, self.y_dbu)

    def __repr__(self) -> str:
        x, y = self.center
        return (f"Port({self.name!r}, center=({x:g}, {y:g}), orientation={self.angle:g},"
                f" width={self.width}, port_type={self.port_type!r})")


class Ports:
    """Ports by name, in the order they were added."""

    def __init__(self, owner: str, ports: dict[str, Port] | None = None):
        self._owner = owner
        self._ports: dict[str, Port] = ports if ports is not None else {}

    def __iter__(self) -> Iterator[Port]:
        return iter(list(self._ports.values()))

    def __len__(self) -> int:
        return len(self._ports)

    def __contains__(self, name: object) -> bool:
        return name in self._ports

    def __getitem__(self, name: str) -> Port:
        try:
            return self._ports[name]
        except (KeyError, TypeError):
            known = ", ".join(self._ports) or "none"
            raise KeyError(f"{self._owner} has no port {name!r} (ports: {known})") from None

    def names(self) -> list[str]:
        return list(self._ports)

    def __repr__(self) -> str:
        return f"Ports({self._owner}: {', '.join(self._ports)})"


class CellPorts(Ports):
    """The ports of a cell, which can be added to."""

    def __init__(self, cell: KCell):
        super().__init__(f"cell {cell.name!r}")
        self._cell = cell

    def add_port(self, port: Port, name: str | None = None) -> Port:
        """Adds a copy of `port` (for instance a placed child's port), renamed when `name` is given."""
        if not isinstance(port, Port):
            raise TypeError(f"add_port takes a Port, not {port!r}")
        new = port.copy(name)
        if port.kcl is not self._cell.kcl:
            raise ValueError(f"port {port.name!r} belongs to another layout than cell {self._cell.name!r}")
        return self._add(new)

    def create_port(self, name: str, trans: kdb.Trans | None = None, *,
                    dcplx_trans: kdb.DCplxTrans | None = None, width: int,
                    layer: int | tuple[int, int] | kdb.LayerInfo, port_type: str = "optical",
                    center: tuple[float, float] | None = None,
                    orientation: float | None = None) -> Port:
        """Creates a port: `trans` (database units) or `dcplx_trans` (µm) or `center` + `orientation`
        (µm, degrees); `width` in database units."""
        return self._add(Port(name, kcl=self._cell.kcl, width=width, layer=layer, trans=trans,
                              dcplx_trans=dcplx_trans, center=center, orientation=orientation,
                              port_type=port_type))

    def _add(self, port: Port) -> Port:
        if port.name in self._ports:
            raise ValueError(f"cell {self._cell.name!r} already has a port named {port.name!r}")
        self._ports[port.name] = port
        return port


# --- instances -------------------------------------------------------------------------------------


class Instance:
    """A placement of a child KCell in a parent KCell."""

    __slots__ = ("_inst", "parent", "cell", "placement", "_name")

    def __init__(self, kdb_inst: kdb.Instance, parent: KCell, cell: KCell, placement: Placement,
                 name: str | None = None):
        self._inst = kdb_inst
        self.parent = parent
        self.cell = cell
        self.placement = placement
        # The name property is set once, when the instance is created, and kept here as well: asking
        # KLayout for it costs a microsecond, and checks read the names of 10^5 instances.
        self._name = name

    @property
    def name(self) -> str:
        """The name property, or a generated name (child cell and position in µm) when there is none."""
        if self._name is not None:
            return self._name
        kcl = self.parent.kcl
        return f"{self.cell.name}_{_fmt_um(kcl.to_um(self.placement.dx))}_{_fmt_um(kcl.to_um(self.placement.dy))}"

    @property
    def dcplx_trans(self) -> kdb.DCplxTrans:
        return self._inst.dcplx_trans

    @property
    def trans(self) -> kdb.Trans:
        return self._inst.trans

    def dbbox(self) -> kdb.DBox:
        return self._inst.dbbox()

    def bbox(self) -> kdb.Box:
        return self._inst.bbox()

    def __getitem__(self, port_name: str) -> Port:
        try:
            port = self.cell.ports._ports[port_name]
        except (KeyError, TypeError):
            known = ", ".join(self.cell.ports._ports) or "none"
            raise KeyError(
                f"instance {self.name!r} (cell {self.cell.name!r}) has no port {port_name!r}"
                f" (ports: {known})"
            ) from None
        return port.placed(self.placement)

    @property
    def ports(self) -> Ports:
        placed = {p.name: p.placed(self.placement) for p in self.cell.ports._ports.values()}
        return Ports(f"instance {self.name!r}", placed)

    def __repr__(self) -> str:
        return f"Instance({self.name!r}, cell={self.cell.name!r}, trans={self.dcplx_trans})"

    # Defined last: inside the class body this name hides the built-in `property` decorator.
    def property(self, key: object) -> object:
        """The stored property value for `key`, or None (delegated to the KLayout instance)."""
        return self._inst.property(key)


def _fmt_um(value: float) -> str:
    text = f"{value:.6f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


class Instances:
    """The instances of a cell: by name, by iteration (creation order) and as the list `_insts`."""

    def __init__(self, cell: KCell):
        self._cell = cell
        self._insts: list[Instance] = []
        self._by_name: dict[str, Instance] = {}

    def __iter__(self) -> Iterator[Instance]:
        return iter(list(self._insts))

    def __len__(self) -> int:
        return len(self._insts)

    def __contains__(self, name: object) -> bool:
        return name in self._by_name

    def __getitem__(self, name: str) -> Instance:
        try:
            return self._by_name[name]
        except (KeyError, TypeError):
            raise KeyError(f"cell {self._cell.name!r} has no instance named {name!r}") from None

    def _add(self, inst: Instance, name: str | None) -> None:
        self._insts.append(inst)
        if name is not None:
            self._by_name[name] = inst

    def _forget_child(self, child: KCell) -> None:
        kept = [i for i in self._insts if i.cell is not child]
        if len(kept) != len(self._insts):
            self._insts[:] = kept
            self._by_name = {k: v for k, v in self._by_name.items() if v.cell is not child}

    def __repr__(self) -> str:
        return f"Instances(cell {self._cell.name!r}: {len(self._insts)})"


# --- cells -----------------------------------------------------------------------------------------


_NO_SETTINGS: Mapping[str, Any] = MappingProxyType({})


class KCell:
    """A cell of a KCLayout, with ports and named instances."""

    port_symmetries: list[list[str]] | None = None
    """Permutations of the cell's ports that leave the device unchanged: for its ports in their
    order, the port each one becomes (a 2x2 MMI: ``[["o2", "o1", "o4", "o3"]]``). The optical LVS
    check counts an instance wired as its reference under one of them as equal."""

    def __init__(self, name: str | None = None, kcl: KCLayout | None = None):
        self.kcl = kcl if kcl is not None else _DEFAULT_KCL
        self._cell = self.kcl._register(self, name)
        self._index = self._cell.cell_index()
        self._deleted = False
        self.ports = CellPorts(self)
        self.insts = Instances(self)
        self._children: dict[int, KCell] = {}  # distinct placed children by cell index
        self._settings: Mapping[str, Any] = _NO_SETTINGS

    @property
    def settings(self) -> Mapping[str, Any]:
        """The arguments the cell factory made this cell with, defaults included: a read-only mapping,
        empty for a cell no factory made (or one a template made, which takes none)."""
        return self._settings

    @property
    def name(self) -> str:
        return self._cell.name

    @name.setter
    def name(self, new: str) -> None:
        if new == self._cell.name:
            return
        if not isinstance(new, str) or not new:
            raise TypeError(f"a cell name must be a non-empty text, not {new!r}")
        if self.kcl.layout.has_cell(new):
            raise ValueError(f"layout {self.kcl.name!r} already has a cell named {new!r}")
        self._cell.name = new
        self.ports._owner = f"cell {new!r}"

    @property
    def kdb_cell(self) -> kdb.Cell:
        return self._cell

    def cell_index(self) -> int:
        return self._index

    def layer(self, layer: int | tuple[int, int] | kdb.LayerInfo, datatype: int = 0) -> int:
        return self.kcl.layer(layer, datatype)

    def shapes(self, layer: int | tuple[int, int] | kdb.LayerInfo) -> kdb.Shapes:
        index = layer if isinstance(layer, int) else self.kcl.layer(layer)
        return self._cell.shapes(index)

    def dbbox(self) -> kdb.DBox:
        return self._cell.dbbox()

    def bbox(self) -> kdb.Box:
        return self._cell.bbox()

    def add_port(self, port: Port, name: str | None = None) -> Port:
        return self.ports.add_port(port, name)

    def create_port(self, name: str, trans: kdb.Trans | None = None, **kwargs) -> Port:
        return self.ports.create_port(name, trans, **kwargs)

    def create_inst(self, child: KCell,
                    trans: kdb.DCplxTrans | kdb.Trans | kdb.DTrans | Placement | None = None,
                    name: str | None = None) -> Instance:
        """Places `child`; `name` None leaves the instance without a name property."""
        if not isinstance(child, KCell):
            raise TypeError(f"create_inst places a KCell, not {child!r}")
        if child.kcl is not self.kcl:
            raise ValueError(f"cell {child.name!r} belongs to another layout than {self.name!r}")
        if child is self or child._reaches(self):
            raise ValueError(f"placing {child.name!r} in {self.name!r} would make the hierarchy circular")
        if name is not None:
            if not isinstance(name, str):
                raise TypeError(f"an instance name must be a text, not {name!r}")
            if name in self.insts._by_name:
                raise ValueError(f"cell {self.name!r} already has an instance named {name!r}")
        dbu = self.kcl.dbu
        if trans is None or isinstance(trans, Placement):
            placement = trans if trans is not None else Placement()
            placement = placement._replace(angle=normalize_angle(placement.angle))
            array = kdb.DCellInstArray(child._index, placement.dcplx_trans(dbu))
        elif isinstance(trans, kdb.Trans):
            placement = Placement.from_trans(trans)
            array = kdb.CellInstArray(child._index, trans)
        elif isinstance(trans, (kdb.DCplxTrans, kdb.DTrans)):
            placement = Placement.from_dcplx_trans(kdb.DCplxTrans(trans), dbu)
            array = kdb.DCellInstArray(child._index, placement.dcplx_trans(dbu))
        else:
            raise TypeError(
                f"trans must be a kdb.DCplxTrans, kdb.DTrans, kdb.Trans, a Placement or None, not {trans!r}"
            )
        kdb_inst = self._cell.insert(array)
        if name is not None:
            kdb_inst.set_property(PROPID.NAME, name)
        inst = Instance(kdb_inst, self, child, placement, name)
        self.insts._add(inst, name)
        self._children[child._index] = child
        return inst

    def _reaches(self, other: KCell) -> bool:
        # Walks our own record of distinct children: KLayout's called_cells() recomputes the layout's
        # hierarchy after every insertion, which made placing n instances take O(n^2).
        seen, todo = set(), [self]
        while todo:
            cell = todo.pop()
            for index, child in cell._children.items():
                if child is other:
                    return True
                if index not in seen:
                    seen.add(index)
                    todo.append(child)
        return False

    def write(self, path: str | os.PathLike) -> None:
        """Writes this cell and the cells below it as a GDSII file (the directory must exist)."""
        path = os.fspath(path)
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            raise FileNotFoundError(f"cannot write {path}: directory {folder} does not exist")
        options = kdb.SaveLayoutOptions()
        options.format = "GDS2"
        options.select_cell(self._index)
        self.kcl.layout.write(path, options)

    def l2n(self, port_types: tuple[str, ...] | list[str] | str = ("optical",)) -> NetlistExtraction:
        """Connectivity of the ports of the given types, as a KLayout netlist (see layokit.extraction)."""
        return extract(self, port_types)

    def __repr__(self) -> str:
        return f"KCell({self.name!r}, ports={self.ports.names()}, insts={len(self.insts)})"


_DEFAULT_KCL = KCLayout("default", dbu=0.001)
#: The layout that cells are made in unless another KCLayout is given.
kcl = _DEFAULT_KCL
