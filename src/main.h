// main.h: the front end: start-up and shutdown. It reads the options of the command line and
// of the configuration file by the one option table (config.h), makes the FUSE host's
// vector and the help text from it, and is the one module that asks what is mounted: it chooses
// the listing source and starts the transport, the cache and the directory model with it. The
// start-up steps of main.cc are declared here for the tests that drive them directly.
// Everything here runs on the main thread before any other thread exists.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// What reading the options hands on to the checks and to the FUSE host.
struct StartArgs {
    char **fuse_argv = nullptr; // the FUSE host's vector: the program name, then its options
    int fuse_argc = 0;
    std::vector<std::string> operands; // the arguments that are no options: URL, mount point
    int help = 0;                      // -h ended the reading
};

// Grows a counted argument vector by a copy of `text`.
void add_arg(char ***vector, int *count, const char *text);
// Releases every string of a counted vector and the vector.
void free_args(char **vector, int count);
// One pass of the option loop over a vector whose first entry is the program name: fills
// CONFIG, the FUSE vector and the operands of `start`, and overwrites the values of passwords
// (-p, --proxy-password, --sonic-password, also as -o items) in the vector's own strings with
// '*' once read, so that the process list shows none. Returns 1 when help or version ended it
// (with start->help set for -h), 0 when all options were read. A -o list's items named exactly
// like a long option ("cache", "cache-location=DIR") are that option, in their place; the FUSE
// host gets the list's other items, and no -o when none are left. A value that is not valid
// ends start-up with one line naming the option and the value, and status 1. From the file, a
// --config selects nothing, and a word that is no option and no option's value ends start-up.
int parse_arg_list(int argc, char **argv, bool from_file, StartArgs *start);
// The options of the command line (the process's argv, read once), then, unless help or
// version ended them, those of the configuration file that --config, "-o config=FILE" or the
// default location names: for an option given in both places the file's value is the one that
// stays. Returns what parse_arg_list returned last.
int read_options(int argc, char **argv, StartArgs *start);
// Appends the configuration file's arguments behind everything already in the vector. A line
// that is neither an option ("-") nor a comment ("#", ";") nor blank gets a warning naming the
// file and line; a named file that cannot be read ends start-up with its one line and status 1.
void parse_config_file(char ***vector, int *count);
// The configuration base directory (heap string), or null when none can be found.
char *get_XDG_CONFIG_HOME();
// The checks after the options, in order, then the link system. Adds the mount's source (its
// URL) and the resolved mount point to the FUSE vector. Returns 0, or 1 after the failure's
// message.
int check_and_start(StartArgs *start);
// What the mount shows as its source: the URL without its user information, cut at 1024 bytes.
std::string mount_source(const char *url);
// The help text of the program's own options, made from its option table.
std::string help_text();
// Every option of the table by its names ("-u", "--username", "--cache", ...).
std::vector<std::string> option_names();
void print_usage(const char *prog, FILE *to);
// The version lines and the help text, on standard output.
void print_version();
void print_help();
