// Shared set-up of the editor-integration tests: a temporary HOME and a credential store in
// memory, both put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "secrets/credentials.h"
#include "support/temp_home.h"

namespace testing_support {

class CursorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_ = std::make_shared<secrets::MemoryCredentialStore>();
        secrets::set_credential_store(store_);
    }
    void TearDown() override { secrets::set_credential_store(nullptr); }

    TempHome home_;
    std::shared_ptr<secrets::MemoryCredentialStore> store_;
};

}  // namespace testing_support
