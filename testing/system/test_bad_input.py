#!/usr/bin/python3
"""Programs of an installation that lost its resource library: each says so in Italian (on its
error output or in a box, answered here as a person would) and ends with a failure instead of
serving without its dialogs and texts."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# (program, what its message says)
PROGRAMS = [
    ("Vedrix", "Impossibile caricare la libreria delle risorse"),
    ("Elvaris", "Impossibile caricare la libreria delle risorse"),
    ("Batchor", "libreria delle risorse non caricata"),
]


class BadInputTest(harness.SystemTest):

    @classmethod
    def prepare(cls):
        # A copy of the whole installation, the resource library taken out of it.
        lib = cls.lib = cls.desktop.installation_copy("broken")
        removed = [name for name in os.listdir(lib) if name.startswith("libVtrResource.so")]
        assert removed, f"no resource library in {lib}"
        for name in removed:
            os.remove(os.path.join(lib, name))

    def test_programs_without_the_resource_library_say_so_and_fail(self):
        d = self.desktop
        for program, message in PROGRAMS:
            with self.subTest(program):
                proc = d.start([os.path.join(self.lib, program)], label=program)
                boxes = []
                a = harness.Answers(d, apps=(program,))
                a.rule("message", lambda w, t: w.getRoleName() == "alert",
                       lambda w: (boxes.append(self.at.texts(w)), self.shot(program),
                                  self.at.press(self.at.find(w, "push button", "OK")))[-1])
                a.until(lambda: proc.poll() is not None, timeout=30, step=program)
                self.assertNotEqual(proc.returncode, 0, d.output(proc))
                said = d.output(proc) + "\n".join(t for texts in boxes for t in texts)
                self.assertIn(message, said)


if __name__ == "__main__":
    harness.main()
