#pragma once

// Constants fixed when the programs are built; the start-up banners,
// --version and the service-information answers read them.

namespace ostrel::build {

extern const char* const project_name;
extern const char* const project_version;
extern const char* const git_branch;
extern const char* const git_tag;
extern const char* const git_hash;
extern const char* const git_describe;
extern const char* const build_time;
extern const bool dev_mode;
// project_version, '|', git_tag.
extern const char* const version_string;

} // namespace ostrel::build
