"""Shared fixtures for the layout-library tests: a fresh layout, a two-port test waveguide, the demo PDK,
and a reader that turns an extraction into comparable sets of endpoint labels."""

import klayout.db as kdb
import pytest

import layokit as lyk
import maskwright as mw


@pytest.fixture
def kcl():
    """A layout of its own, so that cell names never collide between tests."""
    return lyk.KCLayout("test")


@pytest.fixture
def make_wg(kcl):
    """make_wg(name, length=10000, width=500): a straight test waveguide in database units, o1 at (0, 0)
    pointing west, o2 at (length, 0) pointing east."""

    def make(name="wg", length=10000, width=500, extra_ports=()):
        c = lyk.KCell(name, kcl=kcl)
        c.shapes(kcl.layer(1, 0)).insert(kdb.Box(0, -width // 2, length, width // 2))
        c.create_port("o1", kdb.Trans(2, False, 0, 0), width=width, layer=(1, 0))
        c.create_port("o2", kdb.Trans(0, False, length, 0), width=width, layer=(1, 0))
        for pname, trans, port_type in extra_ports:
            c.create_port(pname, trans, width=width, layer=(2, 0), port_type=port_type)
        return c

    return make


@pytest.fixture
def demo():
    return mw.pdks.get_pdk("demo").activate()


def _label_nets(circuit):
    nets = set()
    for net in circuit.each_net():
        labels = [f"port:{ref.pin().name()}" for ref in net.each_pin()]
        labels += [f"{ref.subcircuit().name},{ref.pin().name()}" for ref in net.each_subcircuit_pin()]
        nets.add(frozenset(labels))
    return nets


@pytest.fixture
def nets_of():
    """nets_of(cell_or_circuit, **l2n_kwargs): the nets as a set of frozensets of labels,
    "instance,port" for child pins and "port:name" for the cell's own ports."""

    def read(obj, **kwargs):
        if isinstance(obj, kdb.Circuit):
            return _label_nets(obj)
        # The extraction result owns the netlist, and the netlist its circuits: keep it referenced
        # while the circuit is read.
        l2n = obj.l2n(**kwargs)
        return _label_nets(l2n.netlist().top_circuit())

    return read
