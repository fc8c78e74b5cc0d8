/* kzmodule switches: the command tail that the launcher hands the module
 * (its third argument), split into arguments and read as installer
 * switches.
 *
 * Splitting follows CommandLineToArgvW for the arguments after the
 * program's name: blanks (space, tab) separate arguments outside quotes; a
 * quote starts or ends a quoted stretch and is dropped; 2n backslashes
 * before a quote give n backslashes and the quote acts as above, 2n+1 give
 * n backslashes and a literal quote; backslashes elsewhere are literal;
 * within a quoted stretch, two quotes give a literal quote and end the
 * stretch, three give a literal quote and keep it open; `""` on its own is
 * an empty argument.
 *
 * Switches, as installer users know them:
 *   /S          silent: no questions, no windows the user must answer;
 *   /D=path     the install directory. It must come last: everything after
 *               "/D=" to the end of the tail is the path, as typed (blanks
 *               and quotes kept), blanks at its end trimmed. An argument that
 *               only reads "/D=..." once split (it was quoted as a whole,
 *               "/D=C:\My Apps") gives its split text instead;
 *   /LOG=file   where to write a log;
 *   /NAME=value, /NAME, --name=value, --name: further switches that the
 *               caller names in its request.
 * Names are compared without regard to ASCII letter case. /S, /D= and /LOG=
 * are the slash forms only; /S takes no value and /D and /LOG need one, so
 * "/S=1", "/D" and "/LOG" are not taken for them. Everything the caller did
 * not ask for, words without a prefix included, is reported in `unknown`,
 * in the order given.
 *
 * Memory: each result is one block from the process heap (HeapAlloc),
 * released with the function named beside it. Strings are wchar_t,
 * NUL-terminated, and live as long as their block.
 */
#ifndef KZMODULE_SWITCHES_H
#define KZMODULE_SWITCHES_H

#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What an argument starts with. */
enum kzm_switch_prefix {
  KZM_PREFIX_NONE = 0,  /* a plain word, or "/" or "--" without a name */
  KZM_PREFIX_SLASH = 1, /* "/NAME" */
  KZM_PREFIX_DASHES = 2 /* "--name" */
};

typedef struct kzm_switch {
  const wchar_t* argument; /* the argument as split */
  const wchar_t* name;     /* the name without its prefix; NULL for a plain word */
  const wchar_t* value;    /* after the first "="; NULL when there is no "=" */
  int prefix;              /* enum kzm_switch_prefix */
} kzm_switch;

typedef struct kzm_switches {
  int silent;                 /* 1 when /S was given */
  const wchar_t* install_dir; /* /D=: NULL when not given; may be empty */
  const wchar_t* log_file;    /* the last /LOG=: NULL when not given; may be empty */
  size_t known_count;         /* the switches named in the request, in order */
  const kzm_switch* known;
  size_t unknown_count;       /* everything else, in order */
  const kzm_switch* unknown;
} kzm_switches;

/* Results of kzm_switches_parse. */
#define KZM_SWITCHES_OK 0
#define KZM_SWITCHES_UNKNOWN 1   /* parsed; unknown_count > 0 */
#define KZM_SWITCHES_NO_MEMORY 2 /* *out is NULL */
#define KZM_SWITCHES_INVALID 3   /* a null tail or out; *out (if any) is NULL */

/* Parses command_tail. names: the further switch names the caller reads
 * (without prefix), name_count of them; names may be NULL when name_count
 * is 0. On KZM_SWITCHES_OK and KZM_SWITCHES_UNKNOWN *out holds the result,
 * to be released with kzm_switches_free. */
int kzm_switches_parse(const wchar_t* command_tail, const wchar_t* const* names,
                       size_t name_count, kzm_switches** out);

/* The last switch in `known` named `name` (letter case aside), or NULL. */
const kzm_switch* kzm_switches_find(const kzm_switches* switches, const wchar_t* name);

void kzm_switches_free(kzm_switches* switches);

/* The plain split, without any switch rules: the arguments that
 * CommandLineToArgvW gives after the program's name. *count_out arguments,
 * NULL-terminated; NULL when memory runs out or command_tail is NULL.
 * Released with kzm_arguments_free. */
wchar_t** kzm_arguments_split(const wchar_t* command_tail, size_t* count_out);

void kzm_arguments_free(wchar_t** arguments);

#ifdef __cplusplus
}
#endif

#endif
