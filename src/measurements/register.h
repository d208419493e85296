#pragma once

namespace ombrel::measurements {

// Makes every browser-side test object of this folder known to the session's
// test factory under its "testtype" name. Called once at start-up.
void RegisterTestObjects();

}  // namespace ombrel::measurements
