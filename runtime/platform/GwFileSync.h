// Flushing a file that is replaced through a temporary file and a rename, so
// that a power cut leaves either the old or the whole new content.
#pragma once
#include <string>

// Flushes the folder that holds path (its entries: a rename into it).
// true when the folder could be opened and flushed.
bool gwSyncParentDir(const std::string& path);
