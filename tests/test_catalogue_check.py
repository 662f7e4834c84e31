#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""catalogue_check.py on a small catalogue made here: a translation that reorders its placeholders
with numbered ones passes when each argument keeps its conversion, and is reported otherwise."""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import catalogue_check  # noqa: E402

TEXTS = {
    "saved %s (%zu bytes)": "",
    "no job with %s in the history \"%s\"": "",
    "at block %llu of %llu (%llu %%)": "",
    "cannot take the D-Bus name %1 (%2)": "",
}

PO = r'''msgid ""
msgstr "Content-Type: text/plain; charset=UTF-8\n"

msgid "saved %s (%zu bytes)"
msgstr "%2$zu 字节已保存到 %1$s"

msgid "no job with %s in the history \"%s\""
msgstr "历史“%2$s”中没有 %1$s 的作业"

msgid "at block %llu of %llu (%llu %%)"
msgstr "在第 %1$llu 块（共 %2$llu 块，%3$llu %%）"

msgid "cannot take the D-Bus name %1 (%2)"
msgstr "无法取得 D-Bus 名称 %2 的 %1"
'''


def problems(po_text):
    return catalogue_check.check_catalogue("zh_CN", TEXTS, catalogue_check.parse_po(po_text))


class CatalogueCheck(unittest.TestCase):
    def test_reordered_placeholders_that_keep_their_conversions_pass(self):
        self.assertEqual(problems(PO), [])

    def test_a_wrong_reordering_is_reported_with_its_argument(self):
        cases = [
            ("a swapped pair", "%2$s 字节已保存到 %1$zu",
             ["argument 1 is %s in the text, %zu here", "argument 2 is %zu in the text, %s here"]),
            ("an argument left out", "已保存 %1$s", ["argument 2 (%zu) has no place"]),
            ("a number past the arguments", "%1$s（%3$zu 字节）",
             ["argument 2 (%zu) has no place", "argument 3 (%zu) is not the text's"]),
            ("numbered and plain mixed", "%2$zu 字节已保存到 %s", ["mixes numbered and plain placeholders"]),
            ("one argument with two conversions", "%1$s %1$d %2$zu", ["argument 1 is both %s and %d"]),
            ("plain ones out of order", "%zu 字节已保存到 %s",
             ["argument 1 is %s in the text, %zu here", "argument 2 is %zu in the text, %s here"]),
        ]
        good = "%2$zu 字节已保存到 %1$s"
        for name, translation, expected in cases:
            with self.subTest(name):
                found = problems(PO.replace(good, translation))
                self.assertEqual([problem.split(": ")[1] for problem in found], expected)
                self.assertTrue(all("'saved %s (%zu bytes)'" in problem for problem in found), found)

    def test_qt_placeholders_may_move_but_not_change(self):
        self.assertEqual(problems(PO.replace("%2 的 %1", "%2 的 %3")),
                         ["zh_CN: the %1-style placeholders differ: 'cannot take the D-Bus name %1 (%2)' -> "
                          "'无法取得 D-Bus 名称 %2 的 %3'"])


if __name__ == "__main__":
    unittest.main()
