#pragma once
// What runs once the main loop is ready, and the handling of later starts of the program.

#include <expected>
#include <string>

#include "platform/single_instance.hpp"
#include "shell/app.hpp"

namespace uvo {

// Hands out the set-once folders and starts the start-up check. On failure the caller ends the
// process with "Failed to setup app: " and the text.
std::expected<void, std::string> setup_application(App& app);

// At the end of the program, before the App goes: stops the threads set-up started and waits for
// them (a sync cycle that runs is finished first). False when they did not end in time.
bool stop_background_threads(App& app);

// The set-once folders under the application-data folder (nothing is created on disk).
std::expected<void, std::string> store_app_folders();

// Switches the line-index cache on in its set-once folder (after store_app_folders): a reopened
// multi-GiB file then takes its line index from there instead of reading the file again.
void use_line_index_cache();

// A later start of the program: its arguments go as "open-args" to the window focused last,
// which is brought to the front. Runs on the main loop.
void on_second_instance(App& app, const SecondStart& start);

}  // namespace uvo
