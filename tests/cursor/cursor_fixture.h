// Shared set-up of the editor-integration tests: a temporary HOME and a credential store in
// memory, both put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cursor/credentials.h"
#include "support/temp_home.h"

namespace testing_support {

class CursorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_ = std::make_shared<cursor::MemoryCredentialStore>();
        cursor::set_credential_store(store_);
    }
    void TearDown() override { cursor::set_credential_store(nullptr); }

    TempHome home_;
    std::shared_ptr<cursor::MemoryCredentialStore> store_;
};

}  // namespace testing_support
