// The bundle of one processing pass, removed when the pass ends whatever its outcome.
#pragma once

#include <string>

namespace zem::Korvel {

// Holds the bundle path that the collect script printed. The destructor removes the bundle:
// a regular file directly below the target directory, or one symbolic link in that directory
// together with the regular file below the target directory that it names. Anything else (a
// path outside the directory, a link to elsewhere or to a directory, a chain of links) is left
// in place and logged; a path that is already gone is no error. Never throws.
class TempBundleLinkResource {
  public:
    TempBundleLinkResource(std::string path, std::string targetDirectory)
        : path_(std::move(path)), targetDirectory_(std::move(targetDirectory)) {}
    virtual ~TempBundleLinkResource();
    TempBundleLinkResource(const TempBundleLinkResource&) = delete;
    TempBundleLinkResource& operator=(const TempBundleLinkResource&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string targetDirectory_;
};

}  // namespace zem::Korvel
