// The eighteen application switches: process-wide bools that start with their compiled-in
// defaults and are set once from the configuration file, on the main thread, before any
// component exists. Every setter logs "<name>: true|false" (a few without the colon) at level 4
// and then stores the value; every getter writes the value through its pointer (null is ignored).
#pragma once

void SetSampleClientMode(bool on);
void GetSampleClientMode(bool* on);
void SetVelquistAppMode(bool on);
void GetVelquistAppMode(bool* on);
void SetCtxtEngMode(bool on);
void GetCtxtEngMode(bool* on);
void SetPktCapMode(bool on);
void GetPktCapMode(bool* on);
void SetLldpMode(bool on);
void GetLldpMode(bool* on);
void SetHealthCheckMode(bool on);
void GetHealthCheckMode(bool* on);
void SetSupportBundleClientMode(bool on);
void GetSupportBundleClientMode(bool* on);
void SetZemaAppMode(bool on);
void GetZemaAppMode(bool* on);
void SetZemdaMode(bool on);
void GetZemdaMode(bool* on);
void SetAlarmsProviderMode(bool on);
void GetAlarmsProviderMode(bool* on);
void SetEdgesvcMode(bool on);
void GetEdgesvcMode(bool* on);
void SetOvsDpdkMode(bool on);
void GetOvsDpdkMode(bool* on);
void SetBMSConfiguratorMode(bool on);
void GetBMSConfiguratorMode(bool* on);
void SetOvsDpdkCreateVif(bool on);
void GetOvsDpdkCreateVif(bool* on);
void SetLacpBonding(bool on);
void GetLacpBonding(bool* on);
void SetGlimraAppMode(bool on);
void GetGlimraAppMode(bool* on);
void SetEdgeIdsEvtMode(bool on);
void GetEdgeIdsEvtMode(bool* on);
void SetIsK8sEnv(bool on);
void GetIsK8sEnv(bool* on);

// Puts every switch back to its compiled-in default, without logging (for a fresh load).
void ResetAppSwitchesToDefaults();
