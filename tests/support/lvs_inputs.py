"""What the tests hand the check besides real cells and reference files."""

from __future__ import annotations

NC = "ERROR_NO_CONNECTION"
"""The endpoint of a reference net that joins a port to nothing."""


class Recorder:
    """A cell that records every attribute asked of it, and has none: a call refused before it reads
    the cell leaves ``asked`` empty."""

    def __init__(self):
        self.asked = []

    def __getattr__(self, name):
        self.asked.append(name)
        raise AttributeError(name)
