// The discovery state machine: three process-wide states without data (Init, CollectFullSync,
// CollectUpdates). A handler works on the Da's fields and returns the next state; the Da makes it
// current. Handlers run only on the Da's dispatcher thread, never overlap and do no I/O of their
// own: they call the Da's components and arm its timers.
#pragma once

namespace ZemUlvoDa {

class Da;

class State {
  public:
    virtual ~State() = default;
    virtual State* HandlePmqClientClose(Da& da) = 0;
    // The defaults log "Unexpected Event: ... in state: <name>" and keep the state.
    virtual State* HandlePmqClientRegAck(Da& da);
    virtual State* HandleSyncInit(Da& da);
    virtual State* HandleAck(Da& da);
    virtual State* HandleConnectSuccess(Da& da);
    virtual State* HandleConnectFailure(Da& da);
    virtual State* HandleAckTimeout(Da& da);
    virtual State* HandleFetchFullSyncSuccess(Da& da);
    virtual State* HandleFetchFullSyncRwError(Da& da);
    virtual State* HandleFetchFullSyncTimeout(Da& da);
    virtual State* HandleFetchUpdatesTimeout(Da& da);
    virtual State* HandleFetchUpdatesSuccess(Da& da);
    virtual State* HandleFetchUpdatesRwError(Da& da);
    virtual State* HandleHeartbeatTimeout(Da& da);
    virtual const char* GetName() const = 0;

  private:
    State* Unexpected(const char* event);
};

class Init : public State {
  public:
    static Init* GetInstance();
    State* HandlePmqClientClose(Da& da) override;
    State* HandlePmqClientRegAck(Da& da) override;
    const char* GetName() const override { return "Init"; }
};

class CollectFullSync : public State {
  public:
    static CollectFullSync* GetInstance();
    State* HandlePmqClientClose(Da& da) override;
    State* HandleSyncInit(Da& da) override;
    State* HandleConnectSuccess(Da& da) override;
    State* HandleConnectFailure(Da& da) override;
    State* HandleAckTimeout(Da& da) override;
    State* HandleFetchFullSyncSuccess(Da& da) override;
    State* HandleFetchFullSyncRwError(Da& da) override;
    State* HandleFetchFullSyncTimeout(Da& da) override;
    const char* GetName() const override { return "CollectFullSync"; }

  private:
    // Sends the collected full sync and moves on to CollectUpdates.
    State* SendFullSync(Da& da);
    // Closes the helper link, restarts the helper and connects again.
    void RestartHelper(Da& da);
};

class CollectUpdates : public State {
  public:
    static CollectUpdates* GetInstance();
    State* HandlePmqClientClose(Da& da) override;
    State* HandleSyncInit(Da& da) override;
    State* HandleAck(Da& da) override;
    State* HandleAckTimeout(Da& da) override;
    State* HandleFetchUpdatesTimeout(Da& da) override;
    State* HandleFetchUpdatesSuccess(Da& da) override;
    State* HandleFetchUpdatesRwError(Da& da) override;
    State* HandleHeartbeatTimeout(Da& da) override;
    const char* GetName() const override { return "CollectUpdates"; }

  private:
    void SendUpdates(Da& da);
    // From the cancelling of ackTimer on: the shared tail of FetchUpdatesTimeout and RwError.
    State* RestartAndResync(Da& da);
    // Reconnects and asks for a new SYNC_INIT (ACK time-out, too many pending updates).
    State* Resync(Da& da);
};

}  // namespace ZemUlvoDa
