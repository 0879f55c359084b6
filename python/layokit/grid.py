"""What cells, instances and the extraction share: the property keys this library stores on layout
objects, and the arithmetic that keeps placements and directions on the database grid as integers.

It imports nothing of the library, so that ``kcell`` (cells, instances, ports) and ``extraction`` (their
connectivity) both build on it without importing each other in a circle.
"""

from __future__ import annotations

import enum
import math

__all__ = ["PROPID", "angle_code", "normalize_angle"]


class PROPID(enum.IntEnum):
    """Property keys this library stores on layout objects.

    Integers on purpose: GDSII property attributes are numbers, and KLayout's GDSII writer drops
    properties whose key is not an integer. KLayout turns the enum member into a plain int key.
    NAME is 1 rather than 0: GDSII's attribute numbers start at 1, and stricter readers than KLayout
    may refuse 0.
    """

    NAME = 1


# --- grid arithmetic -------------------------------------------------------------------------------


def _round_half_away(value: float) -> int:
    # KLayout rounds coordinates half away from zero; Python's round() rounds half to even. Using
    # KLayout's rule keeps our integer placements identical to the ones KLayout stores.
    return int(math.floor(value + 0.5)) if value >= 0 else -int(math.floor(-value + 0.5))


def normalize_angle(angle: float) -> float:
    """Angle in degrees in [0, 360), with values within 1e-9 of a whole degree snapped to it."""
    a = float(angle) % 360.0
    nearest = round(a)
    if abs(a - nearest) < 1e-9:
        a = float(nearest % 360)
    return a


def angle_code(angle: float) -> int:
    """Integer key of a direction: millidegrees in [0, 360000). Used instead of hashing floats."""
    return _round_half_away(normalize_angle(angle) * 1000.0) % 360000
