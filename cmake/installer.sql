UPDATE `Component` SET `Condition` = 'BACKEND="emulated"' WHERE `Component` = 'EmulatedParameters'
UPDATE `Component` SET `Condition` = 'BACKEND="emulated" AND PORTBASE="0x240"' WHERE `Component` = 'PortBase240'
UPDATE `Component` SET `Condition` = 'BACKEND="emulated" AND PORTBASE="0x260"' WHERE `Component` = 'PortBase260'
UPDATE `Component` SET `Condition` = 'BACKEND="emulated" AND PORTBASE="0x340"' WHERE `Component` = 'PortBase340'
UPDATE `Component` SET `Condition` = 'BACKEND="emulated" AND PORTBASE="0x360"' WHERE `Component` = 'PortBase360'
UPDATE `Component` SET `Condition` = 'BACKEND="hardware"' WHERE `Component` = 'HardwareParameters'
UPDATE `ServiceInstall` SET `ServiceType` = 1 WHERE `ServiceInstall` = 'KvtDev'
UPDATE `CustomAction` SET `Type` = 51 WHERE `Action` = 'SetInstallLocation'
UPDATE `InstallExecuteSequence` SET `Sequence` = 1001 WHERE `Action` = 'SetInstallLocation'
CREATE TABLE `ActionText` (`Action` CHAR(72) NOT NULL, `Description` LONGCHAR LOCALIZABLE, `Template` LONGCHAR LOCALIZABLE PRIMARY KEY `Action`)
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('RefuseWithoutMemoryFile', 19, '', 'The emulated backend needs MEMORYFILE, the card memory file of 4096 bytes: issue one with kvtcard.exe from the zip, kvtcard issue, and give MEMORYFILE=IMAGE.')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('RefuseWithoutMemoryFile', 'NOT Installed AND BACKEND="emulated" AND NOT MEMORYFILE', 101)
INSERT INTO `ActionText` (`Action`, `Description`, `Template`) VALUES ('RefuseWithoutMemoryFile', 'Refused: the emulated backend needs MEMORYFILE, the card memory file of 4096 bytes. Issue one with kvtcard.exe from the zip, kvtcard issue, and give MEMORYFILE=IMAGE', '')
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('RollbackWhenKvtDevDoesNotStart', 1331, 'KVTDEV_DID_NOT_START', '[MEMORYFILE]')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('RollbackWhenKvtDevDoesNotStart', 'NOT Installed', 5899)
INSERT INTO `ActionText` (`Action`, `Description`, `Template`) VALUES ('RollbackWhenKvtDevDoesNotStart', 'Should KvtDev not start, the install is rolled back: with the emulated backend MEMORYFILE must name an existing card memory file of exactly 4096 bytes, issued with kvtcard.exe from the zip first. With the hardware backend IOBASE and IOLENGTH must name a window below port 65536', '')
