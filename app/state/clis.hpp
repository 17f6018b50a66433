#pragma once
// State object Clis: the running agent command-line tools by id.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Clis {};

}  // namespace uvo
