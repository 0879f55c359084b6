"""YAML documents on which the native reader must give what yaml.safe_load gives.

Grouped by what they exercise; each entry is (name, bytes). KNOWN_DIFFERENCES lists the documents on
which the native reader gives something else on purpose, with what it gives and why; every other
document must match yaml.safe_load exactly: the same value (kinds and all), or an error of the same
class (a Python error that PyYAML lets escape from a constructor counts as a ConstructorError).
"""

SCALARS = [
    ("null", b"[~, null, Null, NULL, , !!null x]"),
    ("null-not", b"[nULL, NuLL, '~', \"null\", ~~]"),
    ("bool", b"[y, n, yes, Yes, YES, no, No, NO, true, True, TRUE, false, False, FALSE, on, On, ON, off, Off, OFF]"),
    ("bool-not", b"[tRUE, oN, yES, 'true', \"no\", Y, N, yEs]"),
    ("int-decimal", b"[0, -0, +0, 7, -7, +7, 1_000, 1__2, 685_230, 10000000000000000000000000000000, -99999999999999999999999]"),
    ("int-octal", b"[00, 07, 017, -017, +017, 0_17, 02472256, 08, 09, 0_8, 0o17]"),
    ("int-binary", b"[0b0, 0b1010_0111, -0b1, +0b_1, 0b, 0b2, 0b" + b"1" * 130 + b"]"),
    ("int-binary-empty", b"0b_"),
    ("int-hex", b"[0x0, 0x1F, 0x_0A_74_AE, -0xff, 0xDeadBeef, 0X1F, 0x, 0xg, 0x" + b"F" * 40 + b"]"),
    ("int-hex-empty", b"-0x_"),
    # Python's int() refuses decimal texts of more than 4300 digits (sys.get_int_max_str_digits()).
    ("int-decimal-most-digits", b"x: " + b"9" * 4300),
    ("int-decimal-too-many-digits", b"x: " + b"9" * 4301),
    ("int-decimal-zeros-count", b"x: " + b"0" * 4300 + b"1"),
    ("int-hex-long", b"x: 0x" + b"F" * 3000),
    ("int-hex-beyond-text-limit", b"x: 0x" + b"F" * 4000),
    ("int-sexagesimal-long-group", b"x: !!int 1:" + b"9" * 4301),
    ("int-sexagesimal-cap", b"1" + b":0" * 1000),
    ("int-sexagesimal-below-cap", b"1" + b":0" * 999),
    ("int-sexagesimal", b"[1:30, 190:20:30, -3:25:45, +1:0, 1:60, 1:5:5, 1:59:59:59:59:59:59:59:59:59:59:59, 1_0:30, 01:30, 1:7_0]"),
    ("float", b"[1.0, -1.5, +1.5, 1., 0., .5, -.5, +.5, 1.5e+3, 1.5E-3, 1.e+5, 6.8523015e+5, 685.230_15e+03, 685_230.15, 1_2.3_4]"),
    ("float-not", b"[1e3, 1.5e3, .5e3, e3, 1.5e, ._5, ., -., +.e+1, 1.5e+, 1.0.0, 0.1.2]"),
    ("float-special", b"[.inf, -.inf, +.inf, .Inf, -.INF, .nan, .NaN, .NAN, -.nan, +.nan, .iNf, .nAn, inf, nan]"),
    ("float-sexagesimal", b"[190:20:30.15, -1:30.5, 1:60.5, 1:30., 1_0:30.0, 1:2:3:4.5]"),
    # float(60**173) is the last power of 60 a float holds; more places are Python's OverflowError.
    ("float-sexagesimal-most-places", b"x: 1" + b":0" * 172 + b":0.5"),
    ("float-sexagesimal-overflow", b"x: 1" + b":0" * 173 + b":0.5"),
    ("float-sexagesimal-overflow-negative", b"x: -2" + b":0" * 200 + b":30.25"),
    ("float-sexagesimal-overflow-tagged", b"x: !!float 1" + b":1" * 3000),
    ("float-sexagesimal-bad-group-first", b"x: !!float 1" + b":0" * 200 + b":y"),
    # What a plain decimal may look like to the quick path of the reader, and what it must leave.
    # What a plain decimal may look like to the quick path of the reader, and what it must leave.
    ("float-plain-edges", b"[!!float +-1.5, !!float --2.5, !!float 1e5, !!float 1E5, !!float .5, !!float 5.,"
                          b" !!float 1e999, !!float -1e-400, !!float -0.0, !!float +.5, !!float 1_0.5]"),
    ("float-plain-sign-after-minus", b"!!float -+1.5"),
    ("float-plain-no-exponent-digits", b"!!float 1.5e"),
    ("float-plain-no-mantissa", b"!!float e5"),
    ("int-plain-edges", b"[-0, +0, 0, 007, !!int +-5, !!int --5, 999999999999999999, 9999999999999999999,"
                        b" -999999999999999999, !!int ' 12', !!int 1_2, !!int 0x10, 012345670123456701]"),
    ("int-plain-sign-after-minus", b"!!int -+5"),
    ("float-extremes", b"[1.0e+400, -1.0e+400, 1.0e-400, 4.9e-324, 2.2250738585072014e-308, 0.1, 0.30000000000000004, 123456789012345678901234567890.0, -0.0]"),
    ("int-float-keys", b"{1: a, 1.0: b, true: c, 0: d, -0.0: e, false: f, 100000000000000000000: g, 1.0e+20: h, .inf: i, 2.5: j}"),
    ("timestamp", b"[2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10, 2001-12-14 21:59:43.1234567 +5, 2002-12-14T00:00:00Z,"
                  b" !!timestamp \"2001-12-14\t\t21:59:43.10 Z\", 2001-1-1 1:02:03, 2001-12-14T21:59:43-05:30, 2001-12-14 21:59:43.000000]"),
    ("timestamp-not", b"[2001-1-1, 2001-12-14 , 2001-12-14 21:59, 01-12-14, 2001-12-14T21:59:43.1 +05:3, 20011-12-14]"),
    ("timestamp-keys", b"{2001-12-14t21:59:43.10-05:00: a, 2001-12-15 02:59:43.1Z: b, 2001-12-15 02:59:43.1: c, 2001-12-15: d}"),
    ("timestamp-bad-day", b"d: 2001-02-30"),
    ("timestamp-bad-hour", b"d: 2001-02-03 24:00:00"),
    ("timestamp-leap", b"[2000-02-29, 2004-02-29, 1900-03-01]"),
    ("timestamp-bad-leap", b"[1900-02-29]"),
    ("merge-and-value", b"{<<: {a: 1}, =: 2, b: <<x, c: =x}"),
    ("value-as-value", b"a: ="),
    ("merge-as-value", b"a: <<"),
    ("str-quoted", b"['1', \"2\", 'true', \"~\", '', \"\", '2001-12-14', \"0x1F\"]"),
    ("non-specific", b"[! 12, ! '12', ! \"true\", ! ~, !<!> 1.5]"),
    ("non-specific-empty", b"a: !\nb: ! \nc: !<!>\n"),
    ("plain-multiline", b"a: 1\n  2\nb: x\n\n  y\n\n\n  z\nc: 1\n\n"),
]

EXPLICIT_TAGS = [
    ("str", b"[!!str 1, !!str true, !!str ~, !!str 0x1F, !!str '']"),
    ("str-empty", b"a: !!str\nb: !!str\n"),
    ("int", b"[!!int 1, !!int '0x1F', !!int \" 12 \", !!int '0x0x1F', !!int '--5', !!int '+-5', !!int '0o17', !!int '1__0', !!int '0_', !!int '1:30', !!int '\xd9\xa1\xd9\xa2']"),
    ("int-bad", b"!!int 1.5"),
    ("int-empty", b"!!int ''"),
    ("int-sign-only", b"!!int '-'"),
    ("int-uppercase-x", b"!!int '0X1F'"),
    ("float", b"[!!float 1, !!float '1_000.5', !!float '1:30', !!float infinity, !!float -nan, !!float '1e5', !!float ' 2.5 ', !!float '\xd9\xa1.\xd9\xa5']"),
    ("float-bad", b"!!float abc"),
    ("bool", b"[!!bool yes, !!bool 'True', !!bool OFF, !!bool \"on\"]"),
    ("bool-bad", b"!!bool 1"),
    ("null", b"[!!null x, !!null '', !!null ~]"),
    ("binary", b"[!!binary YWJj, !!binary 'YW Jj', !!binary \"YWJjZA==\", !!binary 'YWJjZA', !!binary '', !!binary '////', !!binary 'AAEC+/8=', !!binary 'J\"c=']"),
    ("binary-padding", b"!!binary YWJ"),
    ("binary-one-extra", b"!!binary Y"),
    ("binary-after-pad", b"!!binary 'YQ==YWJj'"),
    ("binary-non-ascii", b"!!binary '\xc3\xa9'"),
    ("timestamp", b"[!!timestamp 2001-1-1, !!timestamp '2001-12-14 1:02:03']"),
    ("timestamp-bad", b"!!timestamp x"),
    ("set", b"[!!set {a, 1, b}, !!set {}, !!set {'q\"', \"it's\", 2.5, ~, true, 2001-12-14}, !!set {<<: {m: 1}, n}]"),
    ("set-unhashable", b"!!set {[a]}"),
    ("omap", b"[!!omap [a: 1, b: 2, a: 3], !!pairs [a: 1, a: 2], !!omap [], !!pairs [[x]: 1], !!omap [!foo {k: v}]]"),
    ("omap-two-items", b"!!omap [{a: 1, b: 2}]"),
    ("omap-not-mapping", b"!!omap [a, b]"),
    ("omap-on-mapping", b"!!omap {a: 1}"),
    ("omap-merge-key", b"!!omap [<<: {a: 1}]"),
    ("seq-map", b"[!!seq [1], !!map {a: 1}, ! [2], ! {b: 2}]"),
    ("seq-on-scalar", b"!!seq 1"),
    ("map-on-sequence", b"!!map [1]"),
    ("str-on-sequence", b"!!str [1]"),
    ("null-on-mapping", b"!!null {a: 1}"),
    ("unknown-local", b"a: !custom 1"),
    ("unknown-global", b"a: !!python/tuple [1, 2]"),
    ("unknown-on-mapping", b"!foo {a: 1}"),
    ("value-tag", b"a: !!value x"),
    ("merge-tag-value", b"x: !!merge {a: 1}"),
    ("merge-tag-key", b"!!merge x: {a: 1}\nb: 2"),
    ("verbatim", b"[!<tag:yaml.org,2002:str> 1, !<tag:yaml.org,2002:int> '7']"),
    ("tag-directive", b"%TAG !e! tag:yaml.org,2002:\n--- [!e!int '5', !e!str 5]"),
    ("tag-directive-override", b"%TAG !! tag:example.com,2000:\n--- !!int 1"),
    ("tag-undefined-handle", b"!x!y z"),
    ("tag-escape", b"!!str%21 x"),
]

STRUCTURE = [
    ("block", b"a: 1\nb:\n  - x\n  - y: z\n    w: [1, {q: r}]\nc:\n  d:\n    e: f\n"),
    ("flow", b"{a: [1, 2, {b: c}], d: {e: [f, g]}, h: []}"),
    ("complex-keys", b"? a\n: 1\n? b\n? c\n: 3\n"),
    ("null-keys", b"{~: a, null: b, '': c}"),
    ("duplicate-keys", b"a: 1\nb: 2\na: 3\nb:\n"),
    ("unhashable-seq-key", b"? [a]\n: 1\n"),
    ("unhashable-map-key", b"{a: 1}: 2"),
    ("seq-of-seqs", b"- - - a\n    - b\n  - c\n- d\n"),
    ("empty-values", b"a:\nb: \nc: []\nd: {}\n"),
    ("indentless", b"a:\n- 1\n- 2\nb: 3\n"),
    ("empty-document", b""),
    ("comments-only", b"# nothing\n\n# here\n"),
    ("explicit-empty", b"---\n...\n"),
    ("explicit-end", b"--- a\n...\n"),
    ("two-documents", b"a: 1\n---\nb: 2\n"),
    ("document-and-garbage", b"a: 1\n...\nb: ["),
    ("yaml-directive", b"%YAML 1.1\n--- a"),
    ("yaml-directive-12", b"%YAML 1.2\n--- a"),
    ("yaml-directive-2", b"%YAML 2.0\n--- a"),
    ("yaml-directive-twice", b"%YAML 1.1\n%YAML 1.1\n--- a"),
    ("unknown-directive", b"%FOO bar baz\n--- a"),
    ("unknown-directive-no-start", b"%FOO bar\na: 1"),
    ("yaml-directive-13", b"%YAML 1.3\n--- a"),
    ("yaml-directive-long", b"%YAML 1.0000000001 # comment\n--- a"),
    ("deep", b"[" * 200 + b"]" * 200),
    ("long-scalar", b"a: " + b"x" * 100000 + b"\n"),
    ("block-scalars", b"a: |\n  line\n   more\n\nb: >\n  folded\n  text\n\n  para\nc: |-\n  x\n\nd: >+\n  y\n\n\ne: |2\n   indented\n"),
    ("quoted-multiline", b"a: \"one\n  two\\\n  three\"\nb: 'x\n\n  y'\n"),
    ("escapes", b"\"\\0\\a\\b\\t\\n\\v\\f\\r\\e\\ \\\"\\\\\\/\\N\\_\\L\\P\\x41\\u00e9\\U0001F600\\\t|\""),
    ("escape-unknown", b"\"\\q\""),
    ("escape-short", b"\"\\u12\""),
    ("single-quotes", b"'it''s', '', ''''"),
]

ANCHORS = [
    ("alias", b"a: &x [1, {b: 2}]\nc: *x\nd: *x\n"),
    ("alias-scalar-key", b"- &k key\n- {*k : v}\n"),
    ("merge", b"- &a {x: 1, y: 2}\n- <<: *a\n  z: 3\n- {z: 0, <<: [*a, {x: 9, w: 8}]}\n- {x: 5, <<: *a}\n"),
    ("merge-order", b"base: &b {k1: 1, k2: 2}\nother: &o {k2: 20, k3: 30}\nm: {own: 0, <<: [*b, *o], k3: 300}\n"),
    ("merge-twice", b"- &a {x: 1}\n- &b {z: 2, y: 2}\n- {<<: *a, <<: *b}\n"),
    ("merge-twice-first-bad", b"- &b {z: 2}\n- {<<: 1, <<: *b}\n"),
    ("merge-other-key-text", b"- &a {x: 1}\n- &b {z: 2}\n- {<<: *a, !!merge m: *b, q: 3}\n"),
    ("merge-shared-nested", b"c: &c {k: c}\na: &a {<<: *c, a: 1}\nb: &b {<<: *c, k: b}\nm: {<<: [*a, *b]}\n"),
    ("merge-tagged-values", b"- &s !!set {p, q}\n- {<<: *s, r: 1}\n- {<<: !custom {t: 1}}\n- {<<: !!omap [{u: 1}]}\n"),
    ("merge-dup-keys-inside", b"- &a {k: 1, k: 2}\n- {<<: *a}\n"),
    ("merge-nested", b"- &a {x: 1}\n- &b {<<: *a, y: 2}\n- {<<: *b, z: 3}\n"),
    ("merge-inline", b"<<: {a: 1}\nb: 2\n"),
    ("merge-scalar", b"x: {<<: 1}"),
    ("merge-list-of-scalars", b"x: {<<: [a]}"),
    ("merge-null", b"x: {<<: }"),
    ("merge-quoted-key", b"{'<<': {a: 1}}"),
    ("duplicate-anchor", b"a: &x 1\nb: &x 2\n"),
    ("undefined-alias", b"a: *nowhere"),
    ("alias-before-anchor", b"[*a, &a b]"),
    ("recursive", b"&a [*a]"),
    ("recursive-key", b"&a {*a : 1}"),
    ("anchor-on-empty", b"a: &x\nb: *x\n"),
    ("alias-of-value-key", b"{&k = : 1}"),
]

TEXT = [
    ("non-ascii", "{é: ü, 日本: 語, emoji: 😀, 'q': \"\\u00e9\"}".encode()),
    ("surrogate-escapes", b"- \"a\\ud800b\"\n- \"\\ud83d\\ude00\"\n- \"\\\\ud800\"\n- '\\ud800'\n- \\ud800\n- \"\\U0000DFFF\"\n- {\"\\udc00\": x}\n"),
    ("surrogate-and-bom", b"- \"\\ud800\"\n\xef\xbb\xbf- x\n"),
    ("escape-beyond-unicode", b"\"\\U00110000\""),
    ("private-use", "['\ue000', \"\\ue001\", \"\\ud800\", '\uf8ff']".encode()),
    ("nel-ls-ps", "a: x\u2028y\nb: 'p\u2029q'\nc: \"r\x85s\"".encode()),
    ("set-of-texts", "!!set {'a\\tb', \"c'\", é, \"\\x01\", \"\\ud800\", \"\\u200b\", \"\\U0001F600\"}".encode()),
]

ENCODINGS = [
    ("utf8-bom", b"\xef\xbb\xbfa: 1\n"),
    ("utf8-bom-inner", b"\xef\xbb\xbfa: 1\nb: \xef\xbb\xbfc\n\xef\xbb\xbfd: 2\n"),
    ("utf8-two-boms", b"\xef\xbb\xbf\xef\xbb\xbfa: 1\n"),
    ("utf16le", b"\xff\xfe" + "a: [1, é, 😀]\n".encode("utf-16-le")),
    ("utf16be", b"\xfe\xff" + "a: [1, é, 😀]\n".encode("utf-16-be")),
    ("utf16le-no-bom", "a: 1\n".encode("utf-16-le")),
    ("utf16-truncated", b"\xff\xfea\x00b"),
    ("utf16-lone-low", b"\xff\xfea\x00\x00\xdc"),
    ("utf16-lone-high", b"\xff\xfea\x00\x00\xd8b\x00"),
    ("utf8-invalid", b"a: \xff"),
    ("utf8-overlong", b"a: \xc0\x80"),
    ("utf8-surrogate", b"a: \xed\xa0\x80"),
    ("utf8-truncated", b"a: \xe9"),
    ("control-char", b"a: \x01"),
    ("del-char", b"a: \x7f"),
    ("nul", b"a: \x00"),
    ("decode-error-wins", b"\x01 \xff"),
]

MALFORMED = [
    ("unclosed-flow", b"a: [1, 2\nb: 3"),
    ("unclosed-quote", b"a: \"x"),
    ("bad-indent", b"a: 1\n b: 2"),
    ("mapping-in-value", b"a: b: c"),
    ("tab-indent", b"\ta: 1"),
    ("block-scalar-tab", b"key: |\n\ttext"),
    ("stray-bracket", b"a: [b, c]]"),
    ("alias-with-content", b"*a b"),
    ("at-sign", b"a: @x"),
    ("backtick", b"`a"),
    ("directive-in-content", b"a: 1\n%YAML 1.1\n"),
]

# Reference netlists as the check reads them: the shapes users write.
REFERENCES = [
    ("mzi", b"instances:\n  arm_bot: {component: straight_length40}\n  split: {component: mmi1x2}\nnets:\n"
            b"  - {p1: \"arm_bot,o1\", p2: \"split,o3\"}     # comment\n  - p1: arm_top,o2\n    p2: combine,o3\n"
            b"ports:\n  - {o1: \"split,o1\"}\n"),
    ("settings-anchors", b"defaults: &d {width: 0.5, length: 1_0.0}\ninstances:\n  s1: {component: straight, settings: *d}\n"
                         b"  s2: {component: straight, settings: {<<: *d, length: 20}}\nnets: []\n"),
]

# Documents with several construction errors, or errors PyYAML never meets: PyYAML constructs a node
# before what lies inside it, level by level (a collection's items when every collection met before
# it has constructed its own), a mapping's merged pairs before its own, an omap's items as pairs.
# The test compares the error's text and marks with PyYAML's, not only its class.
CONSTRUCTION_ORDER = [
    ("outer-tag-first", b"!foo [!bar x]"),
    ("outer-unhashable-first", b"{[a]: {[b]: c}}"),
    ("shallower-first", b"[[!a x], !b y]"),
    ("shallower-key-first", b"{!foo a: [!bar b]}"),
    ("kind-before-items", b"!!seq {a: !foo x}"),
    ("kind-in-the-items-turn", b"[!!seq {a: b}, !foo x]"),
    ("scalar-under-seq-tag-is-met-later", b"[!!seq x, !foo y]"),
    ("merged-pairs-first", b"{a: !foo 1, <<: {b: !bar 2}}"),
    ("merged-unhashable-key", b"{<<: {[a]: b}}"),
    ("merge-before-pairs", b"{a: !foo 1, <<: x}"),
    ("merge-nested-flatten-first", b"{k: !foo 1, <<: {<<: [x], b: 2}}"),
    ("merge-list-last-first", b"{<<: [x, [y]]}"),
    ("merge-dropped-value", b"{<<: &a {x: !foo 1}, <<: {y: 2}}"),
    ("merge-dropped-value-aliased", b"{<<: &a {x: !foo 1}, <<: {y: 2}, z: *a}"),
    ("merge-key-through-alias", b"- &m <<\n- {*m : [x]}\n"),
    ("collection-tag-key-unhashable", b"{!!seq x: 1}"),
    ("value-tag-collection-key", b"{!!value [a]: b}"),
    ("alias-met-before-its-anchor", b"[[[&a !foo x]], [!bar y], *a]"),
    ("omap-item-check-first", b"!!omap [{a: !foo b}, c]"),
    ("omap-key-before-value", b"!!pairs [{!foo a: !bar b}]"),
    ("omap-item-through-alias", b"[&m {a: 1}, !!omap [*m]]"),
    ("omap-two-items-through-alias", b"[&m {a: 1, b: 2}, !!omap [*m]]"),
    ("omap-item-aliased-elsewhere", b"[!!omap [&m {a: 1}], *m]"),
    ("set-unhashable-before-deeper", b"[!!set {[a]}, [!foo x]]"),
]

# libyaml's syntax where PyYAML's pure-Python scanner is stricter: read as PyYAML's C loader reads them.
LIBYAML_SYNTAX = [
    ("tab-after-colon", b"a:\tb\n"),
    ("tab-in-plain", b"a: b\tc\n"),
    ("tab-before-value", b"k:  \t v\n"),
    ("tab-in-flow", b"[a,\tb]\n"),
    ("tab-before-comment", b"a: 1\t# c\n"),
    ("question-in-flow", b"[a, b?, c]\n"),
]

# Refused by Debian's libyaml 0.2.5 (which the reader links), read by PyYAML and by the libyaml
# 0.2.6 that PyYAML's wheels carry.
LIBYAML_025 = [
    ("empty-key-ends-flow-sequence", b"[a, ?]\n"),
]

# name -> (native outcome, why); outcomes are "OK <canonical>" or "ERR <class>". Each of these
# differs from yaml.safe_load (the test checks that it still does).
KNOWN_DIFFERENCES = {
    "escape-beyond-unicode": ("ERR ScannerError", "PyYAML's pure scanner calls chr() and lets its ValueError out; "
                                                  "libyaml refuses the escape"),
    "recursive": ("ERR ConstructorError", "PyYAML builds a list that contains itself; the tree cannot hold one"),
    "tab-after-colon": ('OK {S"a":S"b"}', "PyYAML's pure scanner takes no tab as separation"),
    "tab-in-plain": ('OK {S"a":S"b\\x{9}c"}', "PyYAML's pure scanner ends a plain scalar at a tab, then refuses it"),
    "tab-before-value": ('OK {S"k":S"v"}', "as above"),
    "tab-in-flow": ('OK [S"a",S"b"]', "as above"),
    "tab-before-comment": ('OK {S"a":I1}', "as above"),
    "question-in-flow": ('OK [S"a",S"b?",S"c"]', "PyYAML's pure scanner takes every '?' in a flow collection as a key indicator"),
    "empty-key-ends-flow-sequence": ("ERR ParserError", "libyaml 0.2.5 fails on an empty key right before ']'; 0.2.6 reads it"),
    "int-hex-beyond-text-limit": ("ERR ConstructorError", "the tree keeps integers as decimal text, which Python's str() "
                                                          "refuses beyond 4300 digits; PyYAML reads the int"),
}
