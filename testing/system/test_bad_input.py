#!/usr/bin/python3
"""Programs of an installation that lost a part they need, each started as a person starts it:
without its resource library, and KDL on a desktop where the signing service was never
registered. Each says so in Italian (on its error output or in a box, answered here as a person
would) and ends with a failure instead of serving without its dialogs, texts or service."""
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

    def says_so_and_fails(self, argv, label, message):
        d = self.desktop
        proc = d.start(argv, label=label)
        boxes = []
        a = harness.Answers(d, apps=(label,))
        a.rule("message", lambda w, t: w.getRoleName() == "alert",
               lambda w: (boxes.append(self.at.texts(w)), self.shot(label),
                          self.at.press(self.at.find(w, "push button", "OK")))[-1])
        a.until(lambda: proc.poll() is not None, timeout=30, step=label)
        self.assertNotEqual(proc.returncode, 0, d.output(proc))
        said = d.output(proc) + "\n".join(t for texts in boxes for t in texts)
        self.assertIn(message, said)

    def test_programs_without_the_resource_library_say_so_and_fail(self):
        for program, message in PROGRAMS:
            with self.subTest(program):
                self.says_so_and_fails([os.path.join(self.lib, program)], program, message)

    def test_kdl_without_the_signing_service_says_so_and_fails(self):
        """Nothing registered the service, and this desktop's bus does not read the installation's
        share folder: the bus cannot start it."""
        self.says_so_and_fails(harness.desktop_entry_command(self.desktop), "KDL",
                               "Impossibile creare l'oggetto del servizio di firma")


if __name__ == "__main__":
    harness.main()
