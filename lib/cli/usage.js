'use strict';
// `sizewalk --help`; apart, so that a walk never loads it.

module.exports = `Usage: sizewalk [OPTION]... [PATH]...
Shows the disk usage of each PATH (default: .), as du counts it: what every
entry below it occupies, directories and links too, each file once however
many names it has across all the PATHs; a PATH that is a file shows its own
size. Each PATH is walked on all of the pool's threads (several one after
the other, so that each file counts in the first that holds it), and
printed in the order given.

Output:
  -s, --summarize        one line per PATH with its total (the default)
  -d, --max-depth=N      also a line for every directory down to N levels
                         below PATH; as du prints them, a directory comes
                         after what it holds, so PATH's total is its last line
  -a, --all              a line for every entry, files, links and others
                         too, each file with several names on the first met
                         (every level unless -d says how deep; du's lines
                         only: not with -s, --tree, --json or -o)
      --tree             draw the breakdown as an indented tree, each line
                         with a bar and a percentage of PATH's total, fitted
                         to the width (COLUMNS, else the terminal's, else 80);
                         one level deep unless -d says how deep
      --top=K            in the tree, the K largest directories of each
                         directory, the rest summed in one "(N others)" line
                         (implies --tree)
      --sort=size|name|none
                         order within a directory: largest first (the
                         default, ties by name), by name, or none: as the
                         directory lists them, as du prints them
  -r, --reverse          the opposite order (smallest first, or Z to A)
      --min-size=SIZE    leave out directories and files of less than SIZE
                         (the PATH's own line stays)
      --top-files=N      instead of directories, the N largest files below
                         each PATH with their paths, largest first
      --by-type          instead of directories, the bytes and the number of
                         files of each extension (.gz, .js...; "(none)"),
                         largest first
  -c, --total            a last line with the total of every PATH
  -t, --threshold=SIZE   only the lines of at least SIZE, or with -SIZE
                         of at most SIZE (the total line always)
  -0, --null             end each line with a NUL byte, not a newline
      --count            the number of regular files beside each size
      --json             one JSON object per PATH: path, bytes (a string),
                         files, directories, errors (what could not be
                         read), and with -d the nested "children", each
                         { name, bytes, files, directories, children }
                         (those of the last level without "children")

Sizes:
  -h, --human-readable   in powers of 1024 as du prints them: 4.0K, 1.5M,
                         11G, rounded up (the default; the tree says KiB...)
      --si               in powers of 1000: 4.1k, 1.6M, 12G...
  -b, --bytes            the exact number of bytes (and --apparent-size)
  -k                     in blocks of 1024 bytes, rounded up (du's -k)
  -m                     in blocks of 1024 KiB, rounded up
  -B, --block-size=SIZE  in blocks of SIZE: 1K, 4096, 1M, 1MB (10^6)...;
                         a unit without a number is shown (-BM: 12M)
      --apparent-size    count the length of each entry, not its blocks
      --allocated        count what each entry occupies on disk (the
                         default)
      --inodes           count the entries, each once, not their sizes
  -l, --count-links      count a file with several names once per name
      --hard-links=once|each
                         once (the default): each file once across all the
                         PATHs, and a PATH inside one named before it
                         shows no line; each: as -l

What is walked:
  -P, --no-dereference   a PATH that is a symbolic link counts as the link
                         itself (the default)
  -H, --dereference-args a PATH that is a symbolic link counts as what it
                         names
  -D                     as -H
  -L, --dereference      every symbolic link counts as what it names, a
                         PATH or below one (of -P, -H and -L, the last
                         given counts)
  -S, --separate-dirs    a directory's line without what its subdirectories
                         hold
  -x, --one-file-system  skip directories on other file systems
      --exclude=PATTERN  skip every entry whose path matches PATTERN (*, ?,
                         [...], [!...]; * matches / too), whole or from
                         any / on, as du matches it; may be repeated
  -X, --exclude-from=FILE
                         the patterns of FILE, one a line, as --exclude
      --files0-from=FILE the PATHs named in FILE (- for standard input),
                         each ended by a NUL byte, instead of operands
      --threads=N        walk each PATH on at most N threads (default: all)
      --color=auto|always|never
                         colour the tree's bars: on a terminal unless
                         NO_COLOR is set or TERM=dumb (auto), or always
                         (for less -R), or never
      --time             after each size, the newest modification time in
                         it and below it, as du --time shows it
      --time-style=long-iso|iso
                         that time as 2027-01-04 09:30 (the default) or as
                         2027-01-04
      --strict           no total for a PATH below which a directory
                         cannot be read: one line for the first of them
  -i, --interactive      browse PATH in a full-screen terminal browser:
                         arrows move, Enter opens, left goes up, s n c t
                         sort (again: reverse), a apparent/disk, . hidden,
                         m times, d deletes (asks first), r rescans,
                         ? help, q quits

Scans (ncdu's JSON format, which ncdu -f and gdu -f read):
  -o, --output-file=FILE write the scan of PATH to FILE (- for standard
                         output) instead of the lines: every directory and
                         regular file, with both sizes and its time
      --gzip             gzip the scan of -o
  -f, --input-file=FILE  read a scan (ncdu's, gdu's or sizewalk's; - for
                         standard input; gzipped or not) instead of walking,
                         into any output (-d, --tree, --json, -i...)

      --help             print this help and exit
      --version          print the version and exit

Short options combine (-sh, -shx, -bc, -d1); -d takes any depth. What
cannot be read is reported on standard error in du's words ("cannot read
directory", "cannot access", the path quoted as du quotes it) and the total
of the rest is printed. Control characters in names and messages are shown
escaped (\\n, \\t, \\x1b..., and in such a name a backslash as \\\\), so no
line is split and nothing reaches the terminal raw.
When standard output and standard error are both terminals, a walk longer
than half a second shows its progress on standard error, erased before the
result; colour only on a terminal, never when NO_COLOR is set.

Exit status: 0 when everything was read, 1 when a PATH or a directory below
it could not be read, 2 for a usage error (du says 1: 2 tells it apart). Ctrl-C, SIGTERM or SIGHUP erase
the progress line and end the command by that signal, as a shell expects.
`;
