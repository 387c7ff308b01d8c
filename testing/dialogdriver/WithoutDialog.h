// Code under test that must not ask the user anything, watched from the test's thread. For tests
// that link GoogleTest as well as the dialog driver.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <functional>
#include <future>

#include "testing/dialogdriver/DialogDriver.h"

namespace dialogdriver {

// Runs fn on a thread of its own and returns its result; a dialog that opens meanwhile fails the
// test and is cancelled.
inline int WithoutDialog(const std::function<int()>& fn) {
  auto result = std::async(std::launch::async, fn);
  bool dialog = false;
  WaitUntil(
      [&] {
        dialog = QApplication::activeModalWidget() != nullptr;
        return dialog || result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(60));
  if (dialog) {
    ADD_FAILURE() << "a dialog opened";
    CloseAllDialogs();
  }
  return result.get();
}

}  // namespace dialogdriver
