"""Circuit cells from YAML templates (files named *.pic.yml).

    name: mzi_demo                  # optional; the cell name otherwise comes from the file name
    instances:                      # instance name -> component of the active PDK (+ settings)
      split: {component: mmi1x2}
      arm: {component: straight, settings: {length: 40}}
      bend: {component: bend_circular, unnamed: true}   # placed without a name property
    placements:                     # optional: x, y (µm), rotation (degrees), mirror
      split: {x: 0, y: 0}
    connections:                    # "A,pa": "B,pb" moves A so that its port pa meets B's port pb
      arm,o1: split,o2
    ports:                          # exported ports: name -> "instance,port"
      o1: split,o1

Connections apply in order. The instance on the right must already be placed: by `placements`, by an
earlier connection, or, when nothing places it, at the origin. An instance that is already placed may
appear on the left again only when that connection already holds (closing a loop, say).
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable
from typing import Any

import yaml

import layokit
from layokit import KCell, Placement
from layokit.grid import angle_code, normalize_angle

from ..pdk import did_you_mean, get_active_pdk

__all__ = ["TemplateError", "cell_from_yaml_template", "get_template_cell_name"]

_TOP_KEYS = ("name", "instances", "placements", "connections", "ports")
_INSTANCE_KEYS = ("component", "settings", "unnamed")
_PLACEMENT_KEYS = ("x", "y", "rotation", "mirror")


class TemplateError(ValueError):
    """A circuit template that cannot be built; the message names the file and the entry."""


class _UniqueKeyLoader(yaml.SafeLoader):
    """Safe loading that refuses a key given twice in one mapping (PyYAML would keep the last)."""


def _construct_mapping(loader: yaml.SafeLoader, node: yaml.MappingNode, deep: bool = False) -> dict:
    loader.flatten_mapping(node)
    seen = set()
    for key_node, _ in node.value:
        key = loader.construct_object(key_node, deep=True)
        try:
            duplicate = key in seen
        except TypeError:
            continue  # unhashable keys fail in the constructor with PyYAML's own message
        if duplicate:
            raise yaml.constructor.ConstructorError(
                "while constructing a mapping", node.start_mark, f"found duplicate key {key!r}",
                key_node.start_mark,
            )
        seen.add(key)
    return yaml.SafeLoader.construct_mapping(loader, node, deep=deep)


_UniqueKeyLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, _construct_mapping)


def _load(path: str) -> dict:
    with open(path, encoding="utf-8") as stream:
        try:
            data = yaml.load(stream, Loader=_UniqueKeyLoader)
        except yaml.YAMLError as error:
            raise TemplateError(f"{path}: not a valid YAML template: {error}") from error
    if not isinstance(data, dict):
        raise TemplateError(f"{path}: a template is a mapping with {', '.join(_TOP_KEYS)}; found {data!r}")
    unknown = [k for k in data if k not in _TOP_KEYS]
    if unknown:
        raise TemplateError(f"{path}: unknown entries {unknown} (known: {', '.join(_TOP_KEYS)})")
    return data


def _name_from_file(path: str) -> str:
    base = os.path.basename(path)
    for suffix in (".pic.yml", ".yml"):
        if base.endswith(suffix):
            return base[: -len(suffix)]
    return base


def get_template_cell_name(path: str | os.PathLike) -> str:
    """The template's `name:` entry, else its file name without ".pic.yml" / ".yml"."""
    path = os.fspath(path)
    name = _load(path).get("name")
    if name is None:
        return _name_from_file(path)
    if not isinstance(name, str) or not name:
        raise TemplateError(f"{path}: name must be a non-empty text, not {name!r}")
    return name


def cell_from_yaml_template(path: str | os.PathLike, name: str) -> Callable[[], KCell]:
    """A cell factory that builds the cell `name` from the template at `path` (once; later calls return
    the same cell), with the components of the PDK active at that time."""
    path = os.fspath(path)
    origin = ("template", os.path.abspath(path))

    def factory() -> KCell:
        return layokit.kcl.factory_cell(name, origin, lambda: _build(path, name))

    factory.__name__ = name
    factory.__qualname__ = name
    factory.__module__ = "yaml_jinja"
    factory.__doc__ = f"The cell {name!r} of the circuit template {path}."
    factory.template_path = path
    factory.is_cell_factory = True
    return factory


class _Template:
    def __init__(self, path: str):
        self.path = path

    def error(self, where: str, message: str) -> TemplateError:
        return TemplateError(f"{self.path}: {where}: {message}")

    def mapping(self, value: Any, where: str) -> dict:
        if value is None:
            return {}
        if not isinstance(value, dict):
            raise self.error(where, f"expected a mapping, found {value!r}")
        for key in value:
            if not isinstance(key, str):
                raise self.error(where, f"keys are texts, found {key!r}")
        return value

    def endpoint(self, text: Any, where: str, children: dict[str, KCell]) -> tuple[str, str]:
        parts = text.split(",") if isinstance(text, str) else []
        if len(parts) != 2 or not all(p.strip() for p in parts):
            raise self.error(where, f"expected 'instance,port', found {text!r}")
        inst, port = (p.strip() for p in parts)
        if inst not in children:
            raise self.error(where, f"unknown instance {inst!r} (instances: {', '.join(children) or 'none'})")
        if port not in children[inst].ports:
            known = ", ".join(children[inst].ports.names()) or "none"
            raise self.error(
                where, f"instance {inst!r} ({children[inst].name}) has no port {port!r} (ports: {known})"
            )
        return inst, port


def _number(t: _Template, value: Any, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise t.error(where, f"expected a number, found {value!r}")
    return float(value)


def _build(path: str, name: str) -> KCell:
    t = _Template(path)
    data = _load(path)
    pdk = get_active_pdk()
    kcl = layokit.kcl

    # Components, in the order the instances are listed.
    children: dict[str, KCell] = {}
    unnamed: set[str] = set()
    for iname, entry in t.mapping(data.get("instances"), "instances").items():
        where = f"instances.{iname}"
        entry = t.mapping(entry, where)
        unknown = [k for k in entry if k not in _INSTANCE_KEYS]
        if unknown:
            raise t.error(where, f"unknown entries {unknown} (known: {', '.join(_INSTANCE_KEYS)})")
        component = entry.get("component")
        if not isinstance(component, str):
            raise t.error(where, f"'component' must name a cell of PDK {pdk.name!r}, found {component!r}")
        factory = pdk.cells.get(component)
        if factory is None:
            close = did_you_mean(component, pdk.cells)
            known = f" (known: {', '.join(sorted(pdk.cells)) or 'none'})" if not close else ""
            raise t.error(where, f"unknown component {component!r} in PDK {pdk.name!r}{close}{known}")
        settings = t.mapping(entry.get("settings"), f"{where}.settings")
        flag = entry.get("unnamed", False)
        if not isinstance(flag, bool):
            raise t.error(where, f"'unnamed' must be true or false, found {flag!r}")
        try:
            child = factory(**settings) if settings else factory()
        except Exception as error:
            raise t.error(where, f"building {component!r} with settings {settings} failed: "
                                 f"{type(error).__name__}: {error}") from error
        if not isinstance(child, KCell) or child.kcl is not kcl:
            raise t.error(where, f"component {component!r} built {child!r}, not a KCell of the default layout")
        children[iname] = child
        if flag:
            unnamed.add(iname)

    # Placements: explicit ones first, then connections in order.
    placed: dict[str, Placement] = {}
    placed_by: dict[str, str] = {}
    for iname, entry in t.mapping(data.get("placements"), "placements").items():
        where = f"placements.{iname}"
        if iname not in children:
            raise t.error(where, f"unknown instance {iname!r} (instances: {', '.join(children) or 'none'})")
        entry = t.mapping(entry, where)
        unknown = [k for k in entry if k not in _PLACEMENT_KEYS]
        if unknown:
            raise t.error(where, f"unknown entries {unknown} (known: {', '.join(_PLACEMENT_KEYS)})")
        mirror = entry.get("mirror", False)
        if not isinstance(mirror, bool):
            raise t.error(where, f"'mirror' must be true or false, found {mirror!r}")
        placed[iname] = Placement(
            kcl.to_dbu(_number(t, entry.get("x", 0), f"{where}.x")),
            kcl.to_dbu(_number(t, entry.get("y", 0), f"{where}.y")),
            normalize_angle(_number(t, entry.get("rotation", 0), f"{where}.rotation")),
            mirror,
        )
        placed_by[iname] = where

    connections = []
    for left, right in t.mapping(data.get("connections"), "connections").items():
        where = f"connections.'{left}: {right}'"
        a, pa = t.endpoint(left, where, children)
        b, pb = t.endpoint(right, where, children)
        if a == b:
            raise t.error(where, f"connects instance {a!r} to itself")
        connections.append((where, a, pa, b, pb))
    moved_later = {a for _, a, _, _, _ in connections}

    for where, a, pa, b, pb in connections:
        if b not in placed:
            if b in moved_later:
                raise t.error(
                    where, f"instance {b!r} is not placed yet: a later connection places it; list that one first"
                )
            placed[b] = Placement()
            placed_by[b] = "the default placement at the origin"
        target = children[b].ports[pb].placed(placed[b])
        local = children[a].ports[pa]
        # Rotate A so that pa points against pb, then shift it so that pa lands on pb. The shift uses
        # the same grid rounding as the extraction, so the two ports meet exactly.
        rotation = normalize_angle(target.angle + 180.0 - local.angle)
        px, py = Placement(0, 0, rotation, False).point(local.x_dbu, local.y_dbu)
        wanted = Placement(target.x_dbu - px, target.y_dbu - py, rotation, False)
        if a in placed:
            moved = local.placed(placed[a])
            if (moved.x_dbu, moved.y_dbu) != (target.x_dbu, target.y_dbu) or angle_code(moved.angle) != angle_code(
                target.angle + 180.0
            ):
                raise t.error(
                    where, f"instance {a!r} is already placed by {placed_by[a]}, and its port {pa!r} does not meet"
                    f" {b},{pb} there: the instance is connected in conflicting ways"
                )
            continue
        placed[a] = wanted
        placed_by[a] = where

    cell = KCell(name, kcl=kcl)
    insts = {}
    for iname, child in children.items():
        placement = placed.get(iname, Placement())
        insts[iname] = cell.create_inst(
            child, placement, name=None if iname in unnamed else iname
        )

    for pname, text in t.mapping(data.get("ports"), "ports").items():
        where = f"ports.{pname}"
        iname, port = t.endpoint(text, where, children)
        cell.add_port(insts[iname][port], pname)
    return cell
