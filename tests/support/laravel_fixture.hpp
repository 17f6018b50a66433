#pragma once
// A small Laravel-style project and the analysis package that reads it (profile and PHP
// bridge), written into folders of a test's own.

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace uvo::testing_support {

inline constexpr const char* kLaravelProfile = R"({
  "id": "laravel", "name": {"en": "Laravel"},
  "detect": {"files": ["artisan", "composer.json"]},
  "version": [{"lock": {"file": "composer.lock", "name": "laravel/framework"}}],
  "facts": [
    {"id": "app", "label": "App", "from": [{"env": "APP_NAME"}]},
    {"id": "php", "label": "PHP", "from": [{"json": {"file": "composer.json", "pointer": "/require/php"}}]},
    {"id": "debug", "hidden": true, "from": [{"env": "APP_DEBUG"}]}
  ],
  "sections": [
    {"id": "models", "name": "Models", "source": {"kind": "files", "include": ["app/Models/*.php"],
      "match": "extends Model", "line": "^class"}},
    {"id": "routes", "name": "Routes", "source": {"kind": "matches", "include": ["routes/*.php"],
      "regex": "Route::(get|post)\\('([^']*)'", "name": "$2", "fields": {"method": {"template": "$1"}}}},
    {"id": "env", "name": "Environment", "source": {"kind": "env", "file": ".env"}}
  ],
  "warnings": [{"level": "warning", "when": [{"fact": "debug", "is": "true"}], "message": "Debug mode is on"}],
  "runtime": {"kind": "php", "console": ["artisan"], "consoleName": "Artisan"},
  "actions": [{"label": "Routes", "group": "console", "args": ["route:list"]},
              {"label": "Clear the cache", "bridge": "cache-clear", "danger": true}]
})";

// Prints its action, the parameters it got and its folder between the markers; "sleep" leaves the
// file "sleeping" in its folder and never answers; anything else is reported as an error of the
// script's own.
inline constexpr const char* kLaravelBridge = R"(<?php
$action = $argv[1] ?? '';
$params = json_decode(base64_decode($argv[2] ?? ''), true);
if ($action === 'sleep') { touch('sleeping'); sleep(60); }
if ($action === 'silent') { fwrite(STDERR, "  the framework did not start\n"); exit(2); }
if ($action === 'cache-clear') { touch('cache-cleared'); }
$out = $action === 'info'
  ? ['action' => $action, 'params' => $params, 'folder' => basename(getcwd()), 'php' => PHP_MAJOR_VERSION]
  : ['error' => 'unknown', 'message' => $action];
echo "booting\n@@UVO@@" . json_encode($out) . "@@UVO@@\nbye\n";
)";

// The project "shop" in `folder`.
inline void write_laravel_project(const TempDir& dir, const std::string& folder) {
  auto at = [&](const std::string& path, const std::string& text) { dir.write(folder + "/" + path, text); };
  at("artisan",
     "<?php\necho 'artisan ' . implode(' ', array_slice($argv, 1)) . PHP_EOL;\n"
     "fwrite(STDERR, 'cols=' . getenv('COLUMNS'));\nexit(count($argv) > 2 ? 3 : 0);\n");
  at("composer.json", R"({"require": {"php": "^8.1", "laravel/framework": "^11.0"}})");
  at("composer.lock", R"({"packages": [{"name": "laravel/framework", "version": "v11.3.1"}]})");
  at(".env", "APP_NAME=Shop\nAPP_DEBUG=true\nDB_PASSWORD=secret\n");
  at("app/Models/User.php", "<?php\nnamespace App\\Models;\nclass User extends Model {}\n");
  at("app/Models/Post.php", "<?php\nnamespace App\\Models;\n\nclass Post extends Model {}\n");
  at("app/Models/notes.txt", "not a model\n");
  at("routes/web.php", "<?php\nRoute::get('/', fn () => view('home'));\nRoute::post('/orders', [Orders::class, 'store']);\n");
  at("vendor/laravel/framework/src/Model.php", "<?php class Model {}\n");
}

// The package "laravel" in the packages folder `packages` (below the test's folder).
inline void write_laravel_package(const TempDir& dir, const std::string& packages) {
  dir.write(packages + "/laravel/package.json",
            R"({"type": "analyzer", "analyzer": "rules.json", "bridge": "bridge.php"})");
  dir.write(packages + "/laravel/rules.json", kLaravelProfile);
  dir.write(packages + "/laravel/bridge.php", kLaravelBridge);
}

}  // namespace uvo::testing_support
