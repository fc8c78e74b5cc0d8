// Paths and what is left of them once the last component is cut, as the
// shell's PathRemoveFileSpecW cuts it. The native unit tests check the core's
// RemoveFileSpec against these rows; a Windows console program checks the
// shell's own function against them under wine.
#ifndef KZ_TESTS_UNIT_PARENT_PATH_CASES_H
#define KZ_TESTS_UNIT_PARENT_PATH_CASES_H

#include <string_view>

namespace parent_path_cases {

struct Case {
  std::u16string_view path;
  std::u16string_view expected;
};

inline constexpr Case kCases[] = {
    {u"C:\\t\\12vo1\\a.txt", u"C:\\t\\12vo1"},
    {u"C:\\t\\12vo1\\sub\\a.txt", u"C:\\t\\12vo1\\sub"},
    {u"C:\\t\\12vo1\\sub\\", u"C:\\t\\12vo1\\sub"},
    {u"C:\\t\\12vo1\\", u"C:\\t\\12vo1"},
    {u"C:\\t\\12vo1\\\\a", u"C:\\t\\12vo1\\"},
    {u"C:\\a", u"C:\\"},
    {u"C:\\", u"C:\\"},
    {u"C:a", u"C:"},
    {u"\\a", u"\\"},
    {u"\\", u"\\"},
    {u"\\\\server\\share\\a", u"\\\\server\\share"},
    {u"\\\\server", u"\\\\"},
    {u"name", u""},
    {u"", u""},
    {u"\\tmp\\kz\\12vo1\\a", u"\\tmp\\kz\\12vo1"},
};

}  // namespace parent_path_cases

#endif
