"""The configure refuses an update key that no release could ever be signed for, saying what the
value is, and keeps nothing of it; it takes the default and real minisign public keys. A
release's configure never makes a test build and leaves no older executable to be signed.

Usage: check_update_key.py SOURCE_DIR TEST_KEY_PUB"""

import atexit
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, TEST_KEY = sys.argv[1], sys.argv[2]
# The quickest configure there is: the check comes before anything is looked for.
LEAN = ["-DVELSOR_BUILD_APP=OFF", "-DVELSOR_BUILD_TESTS=OFF", "-DVELSOR_BUILD_BENCH=OFF"]
TMP = tempfile.mkdtemp(prefix="velsor-configure-")
atexit.register(shutil.rmtree, TMP, True)


def b64(data):
    return base64.b64encode(data).decode()


def minisign_pair(name):
    pub, key = os.path.join(TMP, name + ".pub"), os.path.join(TMP, name + ".key")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", key], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return pub, key


def read(path):
    with open(path, "rb") as f:
        return f.read()


def configure(*settings, build=None):
    build = build or tempfile.mkdtemp(dir=TMP)
    done = subprocess.run(["cmake", "-S", SOURCE, "-B", build, *LEAN, *settings],
                          capture_output=True, text=True, timeout=120)
    return done, build


def said(done):
    return " ".join(done.stderr.split())


def cached(build, name):
    """The value of `name` in the folder's CMakeCache.txt, None when it has no entry."""
    for line in read(os.path.join(build, "CMakeCache.txt")).decode().splitlines():
        key, _, value = line.partition("=")
        if key.split(":")[0] == name:
            return value
    return None


def holds(build, text):
    """Whether any file in the build folder holds `text`."""
    for root, _, files in os.walk(build):
        for name in files:
            if text in read(os.path.join(root, name)):
                return True
    return False


def test_build_flag(build):
    config = read(os.path.join(build, "generated", "build_config.h")).decode()
    for flag in ("0", "1"):
        if "test_build = %s;" % flag in config:
            return flag == "1"
    raise AssertionError("build_config.h states no test_build")


class UpdateKey(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pub, cls.key = minisign_pair("fresh")
        message = os.path.join(TMP, "message")
        with open(message, "wb") as f:
            f.write(b"a package")
        subprocess.run(["minisign", "-S", "-s", cls.key, "-m", message], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        cls.signature = read(message + ".minisig")

    def test_a_setting_that_is_no_public_key_stops_the_configure(self):
        pub = read(self.pub)
        comment, key_line = pub.split(b"\n")[:2]
        cases = [
            ("empty, as a mistyped .pub path leaves it", "", "is empty"),
            ("not base64", "not-a-key", "is not base64"),
            ("base64 of a path, not of the file", b64(self.pub.encode()),
             "no \"untrusted comment:\" line"),
            ("the key line alone, as minisign prints it", key_line.decode(),
             "a minisign public key line alone"),
            ("the secret half", b64(read(self.key)), "the base64 of a minisign secret key"),
            ("the secret key's line alone", read(self.key).split(b"\n")[1].decode(),
             "a minisign secret key line"),
            ("a signature", b64(self.signature), "not of a public key"),
            ("a key line cut short", b64(comment + b"\n" + key_line[:-1] + b"\n"), "not of a public key"),
            ("text after the key", b64(pub + b"more\n"), "not of a public key"),
            ("CRLF line ends", b64(pub.replace(b"\n", b"\r\n")), "with Windows (CRLF) line ends"),
            ("carriage returns alone", b64(pub.replace(b"\n", b"\r")), "not of a text file"),
            ("binary data", b64(b"\x00\x01\x02"), "not of a text file"),
        ]
        for what, value, message in cases:
            with self.subTest(what):
                done, build = configure("-DVELSOR_UPDATE_PUBKEY=" + value)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn("VELSOR_UPDATE_PUBKEY is", said(done))
                self.assertIn(message, said(done))
                self.assertFalse(os.path.exists(os.path.join(build, "generated")))
                # Nothing of the refused value stays behind, and the folder's next configure
                # stops too rather than taking the default key.
                self.assertEqual(cached(build, "VELSOR_UPDATE_PUBKEY"), "")
                if value:
                    self.assertFalse(holds(build, value.encode()))
                again, _ = configure(build=build)
                self.assertNotEqual(again.returncode, 0, again.stdout)
                self.assertIn("VELSOR_UPDATE_PUBKEY is empty", said(again))

    def test_no_secret_key_text_stays_in_the_build_folder(self):
        secret_line = read(self.key).split(b"\n")[1]
        for what, value in [("the .key file", b64(read(self.key))),
                            ("its line alone", secret_line.decode())]:
            with self.subTest(what):
                done, build = configure("-DVELSOR_UPDATE_PUBKEY=" + value)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn("Never give the secret key", said(done))
                self.assertFalse(holds(build, value.encode()))
                self.assertFalse(holds(build, secret_line))

    def test_the_default_and_real_public_keys_configure(self):
        for what, settings, expected in [
            ("the default", [], None),
            ("the test build's key", ["-DVELSOR_UPDATE_PUBKEY=" + b64(read(TEST_KEY))], b64(read(TEST_KEY))),
            ("a fresh key", ["-DVELSOR_UPDATE_PUBKEY=" + b64(read(self.pub))], b64(read(self.pub))),
        ]:
            with self.subTest(what):
                done, build = configure(*settings)
                self.assertEqual(done.returncode, 0, done.stderr)
                config = read(os.path.join(build, "generated", "build_config.h")).decode()
                if expected:
                    self.assertIn('update_pubkey = "%s"' % expected, config)


# Step 2 of the README's release: the build type, the folder afresh.
RELEASE = ["-DCMAKE_BUILD_TYPE=Release"]


def step_two(build, *settings):
    shutil.rmtree(build, ignore_errors=True)
    return configure(*RELEASE, *settings, build=build)


class ReleaseBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The configure only reads the root's text into the program.
        cls.pem = os.path.join(TMP, "root.pem")
        with open(cls.pem, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")

    def test_a_release_configure_refuses_a_test_root(self):
        for build_type in ("Release", "release"):
            with self.subTest(build_type):
                done, build = configure("-DCMAKE_BUILD_TYPE=" + build_type,
                                        "-DVELSOR_TEST_TRUST_PEM=" + self.pem)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn("VELSOR_TEST_TRUST_PEM is set, which makes a test build, and a "
                              "Release build must never be one", said(done))
                self.assertFalse(os.path.exists(os.path.join(build, "generated")))

    def test_step_two_in_a_test_build_folder_makes_no_test_build(self):
        done, build = configure("-DVELSOR_TEST_TRUST_PEM=" + self.pem)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(test_build_flag(build))
        # The configure line alone there keeps the cached root, and stops.
        kept, _ = configure(*RELEASE, build=build)
        self.assertNotEqual(kept.returncode, 0, kept.stdout)
        self.assertIn("VELSOR_TEST_TRUST_PEM is set", said(kept))
        # The whole step starts afresh.
        done, _ = step_two(build)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(test_build_flag(build))
        self.assertEqual(cached(build, "VELSOR_TEST_TRUST_PEM"), "")

    def test_a_failed_release_configure_leaves_no_executable(self):
        for what, setting in [("a bad key", "-DVELSOR_UPDATE_PUBKEY=not-a-key"),
                              ("a bad version", "-DVELSOR_VERSION=1.2"),
                              ("a test root", "-DVELSOR_TEST_TRUST_PEM=" + self.pem)]:
            with self.subTest(what):
                done, build = step_two(tempfile.mkdtemp(dir=TMP))
                self.assertEqual(done.returncode, 0, done.stderr)
                # As the last release's build left it.
                program = os.path.join(build, "velsor-inbox")
                with open(program, "wb") as f:
                    f.write(b"\x7fELF the last release")
                done, _ = configure(*RELEASE, setting, build=build)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertFalse(os.path.exists(program))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
