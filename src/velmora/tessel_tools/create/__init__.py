"""Device configuration: builders of device, qubit, coupler, probe, element-section and gate entries."""
