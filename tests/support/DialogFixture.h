// SPDX-License-Identifier: Apache-2.0
#pragma once
// A main dialog on the offscreen platform with scripted prompts and a fresh simulated splicer.

#include "dialog/TarvelDlg.h"
#include "sim/SimControl.h"
#include "support/ScriptedPrompts.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

class DialogFixture : public testing::Test {
protected:
    void SetUp() override
    {
        sim::Reset();
        g_strStatus = QStringLiteral("设备未打开!");
        auto scripted = std::make_unique<ScriptedPrompts>();
        prompts = scripted.get();
        dlg = std::make_unique<CTarvelDlg>(nullptr, std::move(scripted));
        // The window's first look for splicers is not part of any command.
        sim::ClearCalls();
    }

    // Lets queued display updates and events run.
    static void Settle() { QCoreApplication::processEvents(); }

    std::unique_ptr<CTarvelDlg> dlg;
    ScriptedPrompts* prompts = nullptr;
};
