// Folders reached without a symbolic link: the whole path of a folder that
// a root process writes into is resolved so that no component of it (not
// only the last) may be a link another user put in a shared folder above.
#pragma once

// Opens the folder at path (absolute, or relative to the working directory)
// without following a symbolic link in any of its components: with
// openat2(RESOLVE_NO_SYMLINKS) where the kernel has it, else component by
// component from "/" or the working directory, each opened by descriptor
// with O_NOFOLLOW|O_DIRECTORY. Returns a read-only, close-on-exec descriptor
// of the folder (the caller closes it), or -1 with errno: ELOOP or ENOTDIR
// when a component is a link (a link opened as a folder without being
// followed is no folder), ENOTDIR when one is no folder, else the open's
// error.
int gwOpenDirNoLinks(const char* path);

// Tests only: true makes gwOpenDirNoLinks go component by component as on a
// kernel without openat2; false lets it use openat2 again.
void gwSetOpenDirByComponents(bool on);
