from vornik.jobrig.dossier._dossier import Dossier  # noqa: F401
