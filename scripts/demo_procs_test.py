#!/usr/bin/env python3
"""Tests of the demo's port locks (scripts/demo_procs.py): their shared
folder is taken only when it is a folder of root or of this user, and what
stands at its path is never followed or changed."""
import os
import pwd
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_procs  # noqa: E402


def nobody():
    """The other user's ids, when this run may make files as it (root)."""
    try:
        pw = pwd.getpwnam("nobody")
    except KeyError:
        return None
    return (pw.pw_uid, pw.pw_gid) if os.geteuid() == 0 else None


class SharedDirTest(unittest.TestCase):
    def test_taken_only_as_a_shared_folder_of_root_or_this_user(self):
        other = nobody()

        def link(d, secret):
            os.symlink(secret, d)
            os.lchown(d, *other)

        def others_folder(d, secret):
            os.mkdir(d, 0o700)
            os.chmod(d, 0o1777)
            os.chown(d, *other)

        def a_file(d, secret):
            open(d, "w").close()

        cases = [
            ("none yet", False, lambda d, s: None, True),
            ("this user's folder, mode cut by the umask", False, lambda d, s: os.mkdir(d, 0o755), True),
            ("another user's link to a root 0700 folder", True, link, False),
            ("another user's folder of mode 1777", True, others_folder, False),
            ("a file", False, a_file, False),
        ]
        for what, needs_other, make, taken in cases:
            if needs_other and other is None:
                continue  # needs root and the user nobody
            with self.subTest(what), tempfile.TemporaryDirectory() as base:
                d, secret = os.path.join(base, "ports"), os.path.join(base, "secret")
                os.mkdir(secret, 0o700)
                make(d, secret)
                fd, why = demo_procs.open_shared_dir(d)
                self.assertEqual(fd is not None, taken, why)
                self.assertEqual(os.lstat(secret).st_mode & 0o7777, 0o700)
                if fd is None:
                    continue
                try:
                    self.assertEqual(os.lstat(d).st_mode & 0o7777, 0o1777)
                    # A link in the place of a block's file is not followed either.
                    os.symlink(secret, os.path.join(d, "7"))
                    self.assertIsNone(demo_procs.lock_block(fd, 7))
                    lock = demo_procs.lock_block(fd, 8)
                    self.assertIsNotNone(lock)
                    os.close(lock)
                finally:
                    os.close(fd)


if __name__ == "__main__":
    unittest.main()
