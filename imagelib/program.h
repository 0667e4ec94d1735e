// What the program's start sets for the diagnostic lines.  Not part of the
// library's interface.
#ifndef OSTREL_PROGRAM_H
#define OSTREL_PROGRAM_H

// The name every line starts with.
void pm_set_progname(const char *name);

// From here on pm_message prints nothing.
void pm_set_quiet();

// Whether -quiet was given.
int pm_is_quiet();

// Erases the progress line, when one is shown, before a diagnostic line.
void pm_progress_erase();

#endif
