// The entry point of each of the programs, the same on every platform: the platform's own
// main (program_main.cc) prepares the process (see process_setup.h) and calls it with
// the arguments in UTF-8.
#ifndef ZUTA_IO_PROGRAM_MAIN_H_
#define ZUTA_IO_PROGRAM_MAIN_H_

// Defined by each program; returns its exit status.
int programMain(int argc, char** argv);

#endif  // ZUTA_IO_PROGRAM_MAIN_H_
