// ZemUlvoDa::InventoryLineParser: the line grammar of the discovery helper's answers. It turns
// the lines of one answer into parsed objects, fills the identifiers an update leaves out from
// its identifier cache, and holds back VMs whose external id is not known yet (they are released
// by a later object of the same managed-object id, and dropped when that id leaves).
//
// Threads: one caller at a time (the Da's dispatcher thread); the caches persist across calls.
#pragma once

#include <list>
#include <map>
#include <string>

#include "app/zemda/inventory_records.h"
#include "proto/oxa.pb.h"

namespace ZemUlvoDa {

class InventoryLineParser {
  public:
    using LineIt = std::list<std::string>::const_iterator;

    // Appends the objects of `lines` to `out`, in output order.
    void ParseSyncData(const std::list<std::string>& lines, std::list<ParsedInventoryObject>& out);
    // One block from `it` on; `it` is left on the line that ended the block, or on `end`.
    boost::shared_ptr<UlvoVM> ParseVm(LineIt& it, LineIt end);
    boost::shared_ptr<UlvoHost> ParseHost(LineIt& it, LineIt end);

    size_t HeldBackCount() const;
    size_t CachedIdentifierCount() const { return identifierCache_.size(); }

  private:
    void ReconcileIdentifiers(UlvoVM& vm);
    void PlaceVm(const boost::shared_ptr<UlvoVM>& vm, const std::string& updateType,
                 std::list<ParsedInventoryObject>& out);

    std::map<std::string, tarvex::zem::oxa::VmIdentifierMsg> identifierCache_;
    std::map<std::string, std::list<boost::shared_ptr<UlvoVM>>> heldBack_;
};

}  // namespace ZemUlvoDa
