#pragma once
// Standard output and error for the options that print (--check, --help,
// --version). A Windows program built for the graphical subsystem is
// handed no console: started from a command prompt without redirection,
// what it prints would go nowhere. There it borrows the prompt's console
// for the streams that lead nowhere (streams redirected to a file or a
// pipe are kept), and shows its UTF-8 lines in it as UTF-8, giving the
// console its own code page back at the end. On Linux the streams are
// always there and nothing is done.

namespace orbisk::platform {

class ParentConsole {
 public:
  // Made once, before anything is printed.
  ParentConsole();
  // Flushes both streams first: what is still buffered is shown as UTF-8.
  ~ParentConsole();
  ParentConsole(const ParentConsole&) = delete;
  ParentConsole& operator=(const ParentConsole&) = delete;

 private:
  unsigned previous_code_page_ = 0;  // 0: none changed
};

}  // namespace orbisk::platform
