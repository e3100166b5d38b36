#pragma once
// Standard output and error for the options that print (--check, --help,
// --version). A Windows program built for the graphical subsystem is
// handed no console: started from a command prompt without redirection,
// what it prints would go nowhere. There it borrows the prompt's console
// for the streams that lead nowhere; streams redirected to a file or a pipe
// are kept. On Linux the streams are always there and nothing is done.

namespace orbisk::platform {

// Called once, before anything is printed.
void use_parent_console();

}  // namespace orbisk::platform
