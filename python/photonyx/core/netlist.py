"""The host's ports service: a component's ports as plain JSON data, as written next to a built cell."""

from __future__ import annotations

from typing import Any

import maskwright as mw

__all__ = ["try_get_ports"]

# Lengths are written in micrometres rounded to picometres: enough for any database unit in use, and
# it keeps float noise of the unit conversion (1.2340000000000002) out of the files.
_DIGITS = 6


def _um(value: float) -> float:
    return round(float(value), _DIGITS) + 0.0  # + 0.0 turns -0.0 into 0.0


def _layer(layer: Any, kcl: Any) -> Any:
    """A port's layer as JSON data: [layer, datatype] when it is a layer description or an index into
    the component's KLayout layout, else as it is when it is a number or text, else its text form."""
    if isinstance(layer, int) and not isinstance(layer, bool):
        layout = getattr(kcl, "layout", None)
        if isinstance(layout, mw.kdb.Layout) and layout.is_valid_layer(layer):
            layer = layout.get_info(layer)
    if isinstance(layer, mw.kdb.LayerInfo):
        return [layer.layer, layer.datatype]
    if isinstance(layer, (tuple, list)):
        return [_layer(x, None) for x in layer]
    if layer is None or isinstance(layer, (bool, int, float, str)):
        return layer
    return str(layer)


def _port(port: Any, kcl: Any) -> dict[str, Any]:
    x, y = port.center
    return {
        "name": port.name,
        "center": [_um(x), _um(y)],
        "orientation": _um(float(port.orientation) % 360.0),
        "width": _um(kcl.to_um(port.width)),
        "port_type": port.port_type,
        "layer": _layer(port.layer, kcl),
    }


def try_get_ports(comp: Any) -> list[dict[str, Any]]:
    """The component's ports, in the component's order, each as a mapping with ``name``, ``center``
    ([x, y] in µm), ``orientation`` (degrees in [0, 360)), ``width`` (µm), ``port_type`` and ``layer``
    ([layer, datatype] where the layout tells it); a value ``json.dumps`` accepts at its default settings.

    "Try" means a component that has no ports at all (no ``ports`` attribute, or ``None``) gives an
    empty list instead of an error. A port that cannot be read still raises: a broken port is a
    fault of the cell, which the build reports.
    """
    ports = getattr(comp, "ports", None)
    if ports is None:
        return []
    return [_port(p, comp.kcl) for p in ports]
