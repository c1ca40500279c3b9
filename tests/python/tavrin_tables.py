"""The package's interfaces as the Python side shows them, typed from the
module's documentation: one row per interface, in package order."""

from collections import namedtuple

Interface = namedtuple("Interface", "number name lower method args size")

# args: the signature groups of the method's arguments ("%" = the vector class
# of the array interfaces); size: the array size of arg0, None for scalars.
_F6 = ("float",) * 6
_F15 = ("float",) * 15
INTERFACES = [
    Interface(1, "OpRpcSystemStop", "oprpcsystemstop", "RPC_Stop", ("bool",), None),
    Interface(2, "OpRpcSystemSaveConfiguration", "oprpcsystemsaveconfiguration", "RPC_SaveConfiguration", ("bool",), None),
    Interface(3, "OpRpcSystemReloadConfig", "oprpcsystemreloadconfig", "RPC_ReloadConfig", ("int", "int"), None),
    Interface(4, "OpRpcSystemResetErrors", "oprpcsystemreseterrors", "RPC_ResetErrors", ("int",), None),
    Interface(5, "OpRpcSystemBuiltInTest", "oprpcsystembuiltintest", "RPC_BuiltInTest", ("int", "int", "int"), None),
    Interface(6, "OpRpcSystemSetDegradedMode", "oprpcsystemsetdegradedmode", "RPC_SetDegradedMode", ("bool", "int"), None),
    Interface(7, "PsRpcEnableActuation", "psrpcenableactuation", "RPC_EnableActuation", ("int",), None),
    Interface(8, "PsRpcSetpower", "psrpcsetpower", "RPC_SetPower", ("bool",), None),
    Interface(9, "PsRpcInitLinearEncoders", "psrpcinitlinearencoders", "RPC_InitLinearEncoders", ("bool",), None),
    Interface(10, "PsRpcLegPositionSetpoint", "psrpclegpositionsetpoint", "RPC_LegPositionSetpoint", ("%double",), 6),
    Interface(11, "PsRpcLegPositionSetpointAds", "psrpclegpositionsetpointads", "RPC_LegPositionSetpointAds", _F6, None),
    Interface(12, "PsRpcMirrorPositionSetpoint", "psrpcmirrorpositionsetpoint", "RPC_MirrorPositionSetpoint", ("%double",), 6),
    Interface(13, "PsRpcMirrorPositionSetpointAds", "psrpcmirrorpositionsetpointads", "RPC_MirrorPositionSetpointAds", _F6, None),
    Interface(14, "PsRpcRearmPositioningStage", "psrpcrearmpositioningstage", "RPC_RearmPositioningStage", ("bool",), None),
    Interface(15, "WhRpcEnableActuation", "whrpcenableactuation", "RPC_EnableActuation", ("int",), None),
    Interface(16, "WhRpcDeadZoneCalibration", "whrpcdeadzonecalibration", "RPC_DeadZoneCalibration", ("%float",), 15),
    Interface(17, "WhRpcDeadZoneCalibrationAds", "whrpcdeadzonecalibrationads", "RPC_DeadZoneCalibrationAds", ("bool",) + _F15, None),
    Interface(18, "WhRpcForceSetpoint", "whrpcforcesetpoint", "RPC_ForceSetpoint", ("%double",), 15),
    Interface(19, "WhRpcForceSetpointAds", "whrpcforcesetpointads", "RPC_ForceSetpointAds", _F15, None),
    Interface(20, "WhRpcPositionSetpoint", "whrpcpositionsetpoint", "RPC_PositionSetpoint", ("%double",), 15),
    Interface(21, "WhRpcPositionSetpointAds", "whrpcpositionsetpointads", "RPC_PositionSetpointAds", _F15, None),
    Interface(22, "WhRpcSetpower", "whrpcsetpower", "RPC_SetPower", ("bool",), None),
    Interface(23, "WhRpcRearmWarpingHarness", "whrpcrearmwarpingharness", "RPC_RearmRearmWarpingHarness", ("bool",), None),
]

STRUCTURES = [
    "M2FloatVector6", "M2DoubleVector6", "M2Uint16Vector3", "M2Uint16Vector6", "M2Uint16Vector7",
    "M2Uint16Vector62", "M2Uint16Scalar", "M2DoubleMatrix36", "M2DoubleVector15", "M2BooleanValue0",
    "M2Int32Value0", "M2Uint32Value0", "M2Uint16Value0", "M2Int16Value0", "M2Uint8Value0", "M2Int8Value0",
    "M2Uint64Value0", "M2StringValue0", "M2Int32Vector6", "M2StringVector15", "M2Int32Vector15",
    "M2FloatVector9", "M2FloatVector8", "M2FloatValue0",
]

STRUCTURE_CLASS_SUFFIXES = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter",
                            "LoanedDataEntity", "Subscriber", "MrvSubscriber"]


def interface_id(i):
    return i.name
