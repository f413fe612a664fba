// Switches for tests of the rooted layer; not for other packages.
#pragma once

namespace qm::fs::internal {

// Makes every later resolution use the element-by-element walk instead of openat2, as on a
// kernel without openat2.
void SetForceComponentWalk(bool on);
// Makes every later chmod use glibc's fchmodat, as on a kernel without fchmodat2.
void SetForceNoFchmodat2(bool on);

}  // namespace qm::fs::internal
