"""What an installation of kzsetup holds, relative to its prefix
(cmake/install.cmake lays it out)."""

FILES = [
    "bin/kzsetup",
    "share/kzsetup/kzlauncher.exe",
    "share/kzsetup/kzlauncher-zlib.exe",
    "share/kzsetup/KZInstaller.dll",
    "share/kzsetup/cmake/KZSetupConfig.cmake",
    "share/kzsetup/cmake/KZSetupConfigVersion.cmake",
    "share/kzsetup/cmake/toolchain-mingw-i686.cmake",
    "include/kzsetup/kz_installer_module.h",
    "include/kzsetup/kzmodule/kzmodule.h",
    "include/kzsetup/kzmodule/switches.h",
    "include/kzsetup/kzmodule/further_data.h",
    "lib/kzsetup/i686-w64-mingw32/libkzmodule.a",
    "share/man/man1/kzsetup.1.gz",
    "share/doc/kzsetup/README.md",
    "share/doc/kzsetup/LICENSE",
    "share/doc/kzsetup/THIRD-PARTY-NOTICES.txt",
    "share/doc/kzsetup/copyright",
    "share/doc/kzsetup/changelog.gz",
    "share/lintian/overrides/kzsetup",
    "share/doc/kzsetup/docs/format.md",
]
