// A child process of the test binary in one of the roles its tests need (see process_test.cpp).
#pragma once

#include <sys/types.h>

#include <string>

namespace qm::db::testing {

class Child {
 public:
  // role "hold" keeps the store at dir open until its input closes; "update" rewrites files
  // local records of the store's folder "default" and reports "busy" on the way.
  Child(const std::string& role, const std::string& dir, int files = 0);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of the child's output without its newline; "" at its end.
  std::string ReadLine();
  void CloseInput();
  void Kill();
  // Waits for the child to end; its wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace qm::db::testing
