"""full_optical_lvs, the check photonyx lvs runs: optical_lvs's report, then component and port
mismatches, the joints of the layout (widths, near misses) and why a connection is missing."""

from __future__ import annotations

import inspect

import klayout.db as kdb
import klayout.rdb as rdb
import pytest
from lvs_inputs import NC, Recorder
from report_values import CATEGORIES, items_of

import layokit as lyk

import photonyx.core.lvs_checks as lvs_checks
from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import full_optical_lvs


def edge(x1, y1, x2, y2):
    return kdb.DEdge(x1, y1, x2, y2)


# The cross-lines of ports facing east and west at x (width 0.5 µm unless given).
def east(x, half=0.25):
    return edge(x, half, x, -half)


def west(x, half=0.25):
    return edge(x, -half, x, half)


def pair(first, second):
    return kdb.DEdgePair(first, second)


def categories(db):
    return [c.name() for c in db.each_category()]


# Cells of loose straights have ports that meet nothing: the tests of the other checks leave those
# items to tests/lvs/test_open_ports.py.
OTHERS = [*CATEGORIES, "Open Ports"]


@pytest.fixture
def narrow(parts):
    """A straight like parts.wg, 0.45 µm wide."""
    cell = lyk.KCell("narrow", kcl=parts.kcl)
    cell.create_port("o1", kdb.Trans(2, False, 0, 0), width=450, layer=(1, 0))
    cell.create_port("o2", kdb.Trans(0, False, 10000, 0), width=450, layer=(1, 0))
    return cell


CHAIN = {
    "instances": {"a": {"component": "wg"}, "b": {"component": "wg"}},
    "nets": [{"p1": "a,o2", "p2": "b,o1"}],
    "ports": [{"o1": "a,o1"}, {"o2": "b,o2"}],
}


def chain_reference(**changes):
    ref = {"instances": dict(CHAIN["instances"]), "nets": list(CHAIN["nets"]), "ports": list(CHAIN["ports"])}
    for key, value in changes.items():
        if value is None:
            del ref[key]
        else:
            ref[key] = value
    return ref


def test_the_module_binds_full_optical_lvs_only_with_a_real_signature():
    assert [n for n in vars(lvs_checks) if not n.startswith("__")] == ["full_optical_lvs", "Category", "CATEGORIES"]
    assert str(inspect.signature(full_optical_lvs)) == (
        "(cell: layokit.kcell.KCell, ref: str | os.PathLike[str], rdb: klayout.rdbcore.ReportDatabase | None = None,"
        " tolerance: float = 0.01, extra_checks: bool = True, match: str = 'names',"
        " port_symmetries: dict | None = None, rel_tol: float = 1e-09, abs_tol: float = 0.0,"
        " severity: collections.abc.Mapping[str, str] | None = None) -> klayout.rdbcore.ReportDatabase")
    for category in ("Component Mismatches", "Port Mismatches", "Width Mismatches", "Near Misses",
                     "Setting Mismatches"):
        assert category in full_optical_lvs.__doc__


def test_a_clean_layout_gives_exactly_optical_lvs_s_report(chain, write_reference):
    db = full_optical_lvs(chain, write_reference(CHAIN))
    assert categories(db) == CATEGORIES
    assert db.num_items() == 0
    assert [c.qname() for c in db.each_cell()] == ["top"]


def test_without_extra_checks_the_report_is_optical_lvs_s(parts, narrow, write_reference):
    # Every kind of finding at once: a wrong component, other ports, a joint of two widths, a near
    # miss and a missing connection.
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, narrow, 10, name="n")
    parts.place(top, parts.wg, 20.003, name="b")
    ref = write_reference({"instances": {"a": {"component": "wg"}, "n": {"component": "wg"}, "b": {"component": "x"}},
                           "nets": [{"p1": "a,o2", "p2": "n,o1"}, {"p1": "b,o1", "p2": "n,o2"}],
                           "ports": [{"o1": "a,o1"}]})
    plain = full_optical_lvs(top, ref, extra_checks=False)
    assert items_of(plain) == items_of(optical_lvs(top, ref))
    assert categories(plain) == CATEGORIES
    full = full_optical_lvs(top, ref)
    assert categories(full) == CATEGORIES + ["Component Mismatches", "Port Mismatches", "Width Mismatches",
                                             "Near Misses", "Open Ports"]


@pytest.mark.parametrize("stated, texts", [
    ({"component": "mmi2x2"}, ["Instance 'b' is a 'wg' in the layout but a 'mmi2x2' in the reference netlist"]),
    ({"component": 7}, ["Instance 'b' is a 'wg' in the layout but a 7 in the reference netlist"]),
    ({"component": ["wg"]}, ["Instance 'b' is a 'wg' in the layout but a ['wg'] in the reference netlist"]),
    ({"component": "wg", "settings": {"length": 10}}, []),
    ({"cell": "mmi2x2"}, []),
    ({"component": None}, []),
], ids=["wrong component", "a number", "a list", "right, with settings", "no component", "component null"])
def test_component_mismatches(stated, texts, chain, write_reference):
    ref = chain_reference(instances={"a": {"component": "wg"}, "b": stated})
    # The settings are another check's (Setting Mismatches): they do not change the component's.
    found = items_of(full_optical_lvs(chain, write_reference(ref)), skip=("Setting Mismatches",))
    assert found == [("Component Mismatches", [kdb.DBox(10, -0.25, 20, 0.25), text]) for text in texts]


def test_port_mismatches_three_ways_with_markers_where_the_cell_has_the_port(chain, write_reference):
    ref = chain_reference(ports=[{"o1": "b,o1"}, {"o3": "monitor,o1"}])
    assert items_of(full_optical_lvs(chain, write_reference(ref))) == [
        ("Port Mismatches", ["Port 'o1' connects to 'a,o1' in the layout but to 'b,o1' in the reference netlist",
                             west(0)]),
        ("Port Mismatches", ["Port 'o3' connects to 'monitor,o1' in the reference netlist but is not present in the"
                             " layout"]),
        ("Port Mismatches", ["Port 'o2' connects to 'b,o2' in the layout but is not present in the reference netlist",
                             east(20)]),
    ]


@pytest.mark.parametrize("ports", [None, "null", []], ids=["no ports", "ports: null", "ports: []"])
def test_a_reference_without_ports_is_not_checked_against_them(ports, chain, write_reference):
    if ports == "null":
        path = write_reference("instances: {a: {component: wg}, b: {component: wg}}\n"
                               "nets: [{p1: 'a,o2', p2: 'b,o1'}]\nports:\n")
    else:
        path = write_reference(chain_reference(ports=ports))
    found = items_of(full_optical_lvs(chain, path))
    if ports == []:  # the reference states that the cell has no ports: both are unknown
        assert [values[0] for _, values in found] == [
            "Port 'o1' connects to 'a,o1' in the layout but is not present in the reference netlist",
            "Port 'o2' connects to 'b,o2' in the layout but is not present in the reference netlist"]
    else:
        assert found == []


def test_ports_that_cannot_be_read_fail_the_check_before_anything_is_written(chain, write_reference):
    db = rdb.ReportDatabase("mine")
    with pytest.raises(TypeError, match=r"ports\[1\] must be a port entry such as \{o1: 'split,o1'\}, got a text"):
        full_optical_lvs(chain, write_reference(chain_reference(ports=[{"o1": "a,o1"}, "o2"])), db)
    assert db.num_items() == 0 and categories(db) == []


def test_a_missing_connection_says_why(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10.003, name="b")
    ref = write_reference({"instances": {"a": {"component": "wg"}, "b": {"component": "wg"}},
                           "nets": [{"p1": "a,o2", "p2": "b,o1"}, {"p1": NC, "p2": "a,o1"}, {"p1": NC, "p2": "b,o2"}]})
    marker = kdb.DPolygon([kdb.DPoint(10, 0.25), kdb.DPoint(10, -0.25), kdb.DPoint(10.003, 0.25),
                           kdb.DPoint(10.003, -0.25)])
    text = "Missing Connection from 'a,o2' to 'b,o1'"
    assert items_of(full_optical_lvs(top, ref), skip=["Unknown Connections", "Near Misses", "Open Ports"]) == [
        ("Missing Connections", [text, marker, "ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm"])]
    # optical_lvs's own items keep their values.
    assert items_of(optical_lvs(top, ref), skip=["Unknown Connections"]) == [("Missing Connections", [text, marker])]


def test_a_missing_connection_to_a_port_the_layout_lacks_keeps_the_error(chain, write_reference):
    ref = chain_reference(nets=[*CHAIN["nets"], {"p1": "a,o9", "p2": "b,o2"}])
    assert items_of(full_optical_lvs(chain, write_reference(ref)), skip=["Unknown Connections"]) == [
        ("Missing Connections", ["Missing Connection from 'a,o9' to 'b,o2'",
                                 "ERROR: Could not find instances and ports for a,o9 and b,o2"])]


def near_miss(first, second, diagnosis, marker):
    return ("Near Misses", [f"Near Miss between '{first}' and '{second}'", diagnosis, marker])


@pytest.mark.parametrize("tolerance, expected", [
    (0.01, [near_miss("a,o2", "b,o1", "ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm",
                      pair(east(10), west(10.003)))]),
    (1.0, [near_miss("a,o2", "b,o1", "ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm",
                     pair(east(10), west(10.003))),
           near_miss("b,o2", "c,o1", "ports 0.5 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm",
                     pair(east(20.003), west(20.503)))]),
    (0.0, []),
], ids=["default tolerance: 3 nm only", "1 µm: both", "0: neither"])
def test_near_misses_at_3_nm_and_at_half_a_micrometre(tolerance, expected, parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10.003, name="b")
    parts.place(top, parts.wg, 20.503, name="c")
    db = full_optical_lvs(top, write_reference({"instances": {}, "nets": []}), tolerance=tolerance)
    assert items_of(db, skip=OTHERS) == expected


def test_ports_that_touch_without_facing_each_other(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 0, name="twin")            # stacked on a: both ports face the same way
    parts.place(top, parts.wg, 10, name="up", rotation=90)  # up,o1 at (10, 0), facing south
    db = full_optical_lvs(top, write_reference({"instances": {}, "nets": []}), tolerance=0.0)
    assert items_of(db, skip=OTHERS) == [
        near_miss("a,o1", "twin,o1", "ports 0.0 µm apart, directions 0.0° apart, widths 0.5 and 0.5 µm",
                  pair(west(0), west(0))),
        near_miss("a,o2", "twin,o2", "ports 0.0 µm apart, directions 0.0° apart, widths 0.5 and 0.5 µm",
                  pair(east(10), east(10))),
        near_miss("a,o2", "up,o1", "ports 0.0 µm apart, directions 90.0° apart, widths 0.5 and 0.5 µm",
                  pair(east(10), edge(10.25, 0, 9.75, 0))),
        near_miss("twin,o2", "up,o1", "ports 0.0 µm apart, directions 90.0° apart, widths 0.5 and 0.5 µm",
                  pair(east(10), edge(10.25, 0, 9.75, 0))),
        # three ports on (10, 0): a crowded joint, each port's cross-line in the ports' order
        ("Crowded Joints", ["Crowded Joint of 'a,o2', 'twin,o2' and 'up,o1'", east(10), east(10),
                            edge(10.25, 0, 9.75, 0)]),
    ]


def test_a_joint_of_two_widths(parts, narrow, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, narrow, 10, name="n")
    parts.place(top, parts.wg, 20, name="b")
    assert items_of(full_optical_lvs(top, write_reference({"instances": {}, "nets": []})), skip=OTHERS) == [
        ("Width Mismatches", ["Width Mismatch between 'a,o2' and 'n,o1'",
                              "ports 0.0 µm apart, directions 180.0° apart, widths 0.5 and 0.45 µm",
                              pair(east(10), west(10, 0.225))]),
        ("Width Mismatches", ["Width Mismatch between 'n,o2' and 'b,o1'",
                              "ports 0.0 µm apart, directions 180.0° apart, widths 0.45 and 0.5 µm",
                              pair(east(20, 0.225), west(20))]),
    ]


def test_unnamed_instances_take_part_in_the_joint_checks_by_the_host_s_name(parts, narrow, write_reference):
    # The dissolved bend of a layout is as much part of the light's path as a named instance.
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, narrow, 10)       # unnamed: the layout library calls it narrow_10_0
    parts.place(top, parts.wg, 20.002)  # unnamed: wg_20.002_0
    db = full_optical_lvs(top, write_reference({"instances": {}, "nets": []}))
    assert [values[0] for _, values in items_of(db, skip=OTHERS)] == [
        "Width Mismatch between 'a,o2' and 'narrow_10_0,o1'",
        "Near Miss between 'narrow_10_0,o2' and 'wg_20.002_0,o1'",
    ]


def test_a_stack_of_instances_stops_the_near_miss_search_with_an_item_that_says_so(parts, write_reference):
    top = parts.top()
    for k in range(150):  # 2 * 150 * 149 / 2 = 22350 pairs of coinciding ports
        parts.place(top, parts.wg, 0, name=f"w{k:03}")
    db = full_optical_lvs(top, write_reference({"instances": {}, "nets": []}))
    near = [values for category, values in items_of(db) if category == "Near Misses"]
    assert len(near) == 10001
    assert near[-1] == ["Near Miss search stopped after 10000 items: more ports lie within 0.01 µm of each other"]


@pytest.mark.parametrize("tolerance, error, message", [
    ("0.01", TypeError, "full_optical_lvs(): tolerance must be a number of micrometres (float), not str"),
    (True, TypeError, "full_optical_lvs(): tolerance must be a number of micrometres (float), not bool"),
    (None, TypeError, "full_optical_lvs(): tolerance must be a number of micrometres (float), not NoneType"),
    (-0.01, ValueError, "full_optical_lvs(): tolerance must be a finite number of micrometres, at least 0, not -0.01"),
    (float("nan"), ValueError, "full_optical_lvs(): tolerance must be a finite number of micrometres, at least 0,"
                               " not nan"),
    (float("inf"), ValueError, "full_optical_lvs(): tolerance must be a finite number of micrometres, at least 0,"
                               " not inf"),
], ids=["text", "bool", "None", "negative", "nan", "inf"])
def test_a_tolerance_that_is_no_distance_is_refused_before_anything_is_read(tolerance, error, message):
    cell = Recorder()
    with pytest.raises(error) as caught:
        full_optical_lvs(cell, "x.yml", tolerance=tolerance)
    assert str(caught.value) == message
    assert cell.asked == []


def test_an_integer_tolerance_is_a_number(chain, write_reference):
    assert full_optical_lvs(chain, write_reference(CHAIN), tolerance=1).num_items() == 0


def test_the_report_finds_instances_through_what_the_walk_read(parts, monkeypatch, write_reference):
    # A host whose look-up by name scans would make the report quadratic; the report asks it only
    # for names the walk did not read that some instance carries (an unnamed one's), and then its
    # error stays the item's; a name no instance carries is not asked for at all.
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10.003, name="b")
    parts.place(top, parts.wg, 30, name="m")
    parts.place(top, parts.wg, 50)  # unnamed: wg_50_0
    asked = []
    look_up = lyk.Instances.__getitem__

    def recording(self, name):
        asked.append(name)
        return look_up(self, name)

    monkeypatch.setattr(lyk.Instances, "__getitem__", recording)
    ref = write_reference({"instances": {"a": {"component": "x"}, "b": {"component": "wg"}},
                           "nets": [{"p1": "a,o2", "p2": "b,o1"}, {"p1": "b,o2", "p2": "zz,o1"},
                                    {"p1": "m,o2", "p2": "wg_50_0,o1"}]})
    found = items_of(full_optical_lvs(top, ref))
    assert sorted(asked) == ["wg_50_0"]
    texts = [values[1] for category, values in found if category == "Missing Connections"]
    assert texts[1:] == ["ERROR: Could not find instances and ports for b,o2 and zz,o1",
                         "ERROR: Could not find instances and ports for m,o2 and wg_50_0,o1"]
    assert [category for category, _ in found].count("Unknown Instances") == 1  # m
