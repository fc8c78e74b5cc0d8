// Bottom-up removal of a directory tree, best effort.
//
// Each directory is listed completely before anything in it is deleted; then
// its files go in the order the system listed them, then its links, then
// each subdirectory in turn is emptied (depth first) and removed. Search
// patterns come from the normalised directory text (fsutil/path_text.h);
// entry paths keep the text as passed in, with one separator before each
// name. No failure stops the work: what cannot be deleted stays, and so does
// every directory on its path.
//
// Links are never followed. An entry that is a reparse point (a junction, a
// directory or file symbolic link; on posix a symbolic link) is removed as
// the link itself and never listed into, so nothing outside the given
// directory is deleted.
//
// A directory text is refused, and nothing is listed or deleted, when it is
// empty, blank, relative (any of these would act on the current directory),
// or longer than NormalizePath takes (cutting it would name another
// directory). Inside the tree, a subdirectory whose path is refused is left
// in place with everything in it.
//
// The caller owns every text and list; nothing is kept between calls.
#ifndef KZ_FSUTIL_TREE_REMOVAL_H
#define KZ_FSUTIL_TREE_REMOVAL_H

#include "fsutil/wide_string.h"

namespace fsutil {

// Deletes everything below directory and then the directory itself. True
// when the top directory was removed; false when it stays (something below
// could not be deleted, it is absent, or the text is refused).
bool RemoveDirectoryTree(const WideString& directory);

// Deletes everything below directory as far as possible; the directory
// itself stays. False when the text is refused (nothing is then touched);
// true otherwise, whatever could not be deleted.
bool EmptyDirectoryTree(const WideString& directory);

// Which entries a listing appends. A directory link has the directory
// attribute and is a reparse point; a subdirectory has the directory
// attribute only; every other entry, a link to a file included, is a file.
enum class EntryKind { kFiles, kSubdirectories, kDirectoryLinks };

// Appends to names the bare names of the entries of kind wanted that the
// enumeration of pattern delivers, in its order, without "." and "..". A
// pattern that matches nothing or cannot be read appends nothing. False only
// when memory runs out while names grows (names then holds the names
// appended so far).
bool CollectDirectoryEntries(const WideString& pattern, WideStringList* names, EntryKind wanted);

// List the entries of one kind in directory: the search pattern is a
// normalised copy of directory with "*" joined to it; directory itself is not
// changed. False when memory runs out or the text does not fit NormalizePath
// (nothing is then appended).
bool ListFiles(const WideString& directory, WideStringList* names);
bool ListSubdirectories(const WideString& directory, WideStringList* names);
bool ListDirectoryLinks(const WideString& directory, WideStringList* names);

}  // namespace fsutil

#endif
