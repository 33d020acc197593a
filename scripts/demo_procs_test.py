#!/usr/bin/env python3
"""Tests of the demo's port locks (scripts/demo_procs.py): their shared
folder is taken only when it is a folder of root or of this user, and what
stands at its path is never followed or changed."""
import os
import pwd
import signal
import stat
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


def time_scale():
    """The factor every test time limit is stretched by (GW_TEST_TIME_SCALE)."""
    try:
        return max(1.0, float(os.environ.get("GW_TEST_TIME_SCALE", "1")))
    except ValueError:
        return 1.0


def in_child(fn, seconds):
    """fn() (0..255) run in a child that an alarm ends after the scaled
    limit: its exit status, or None when it did not end in time."""
    limit = max(1, int(seconds * time_scale() + 0.5))
    pid = os.fork()
    if pid == 0:
        rc = 255
        try:
            signal.alarm(limit)
            rc = fn()
        finally:
            os._exit(rc)
    _, status = os.waitpid(pid, 0)
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else None


class LockFileTest(unittest.TestCase):
    def test_a_block_is_locked_only_through_a_private_file_of_root_or_this_user(self):
        """Whatever else stands at a block's name leaves the block unused, at
        once: a FIFO there never blocks the open, and another user can
        neither hold a block's lock through a file he may open nor have a
        run take his own file."""
        other = nobody()

        def old_file(f):
            open(f, "w").close()
            os.chmod(f, 0o644)

        def fifo(f):
            os.mkfifo(f, 0o666)

        def others_fifo(f):
            fifo(f)
            os.lchown(f, *other)

        def others_file(f):
            open(f, "w").close()
            os.chmod(f, 0o600)
            os.chown(f, *other)

        def second_name(f):
            o = os.path.join(os.path.dirname(f), "other")
            open(o, "w").close()
            os.chmod(o, 0o600)
            os.link(o, f)

        cases = [
            ("none yet", False, lambda f: None, True),
            ("this user's old file that others may read (mode 0644): made 0600", False, old_file, True),
            ("a FIFO", False, fifo, False),
            ("another user's FIFO", True, others_fifo, False),
            ("another user's file of mode 0600", True, others_file, False),
            ("this user's file with a second name", False, second_name, False),
        ]
        for what, needs_other, make, taken in cases:
            if needs_other and other is None:
                continue  # needs root and the user nobody
            with self.subTest(what), tempfile.TemporaryDirectory() as base:
                os.chmod(base, 0o755)  # the other user reaches the folder, as in /tmp
                d = os.path.join(base, "ports")
                os.mkdir(d)
                os.chmod(d, 0o1777)
                f = os.path.join(d, "5")
                make(f)
                before = os.lstat(f) if os.path.lexists(f) else None
                fd, why = demo_procs.open_shared_dir(d)
                self.assertIsNotNone(fd, why)

                def take():
                    refused = {}
                    lock = demo_procs.lock_block(fd, 5, refused)
                    return 1 if lock is not None else 2 if 5 in refused else 0

                try:
                    # 1: taken; 2: refused with the reason said; None: no end in time.
                    self.assertEqual(in_child(take, 5), 1 if taken else 2)
                finally:
                    os.close(fd)
                after = os.lstat(f)
                if taken:
                    self.assertTrue(stat.S_ISREG(after.st_mode))
                    self.assertEqual(after.st_mode & 0o7777, 0o600)
                    self.assertEqual(after.st_uid, os.geteuid())
                    if other is not None:
                        def open_as_other():
                            os.setgid(other[1])
                            os.setuid(other[0])
                            try:
                                os.close(os.open(f, os.O_RDONLY | os.O_NONBLOCK))
                                return 1
                            except PermissionError:
                                return 0
                        self.assertEqual(in_child(open_as_other, 5), 0)  # nobody else can hold its lock
                else:  # left as it was
                    self.assertEqual((after.st_ino, after.st_mode, after.st_uid),
                                     (before.st_ino, before.st_mode, before.st_uid))


if __name__ == "__main__":
    unittest.main()
