"""photonyx: a design application for photonic integrated circuits (host stand-in)."""

__version__ = "0.1.0"
