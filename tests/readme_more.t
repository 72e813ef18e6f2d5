The outcomes that need a fault, made by the test build of the program and a
fault plan (QUELMIX_FAULTS, see platform/fault.h); cram reads this file after
the README's examples, in the same prelude.

Status 3: every flush fails from the N-th on, for the first N at which the
restore fails too. The file may be damaged; its .BAK holds the original, and
the mark stays. The restore's bytes did reach the file (only their flush
failed), so a re-run finds the file equal to its .BAK and converts it.

    $ for n in $(seq 1 40); do
    >   cp sample.xml f.xml && rm -f f.xml.BAK f.xml.quelmix-run
    >   QUELMIX_FAULTS=fail:sync:$n:EIO:always ~/faulty/quelmix -b f.xml > out 2>&1
    >   status=$?; [ $status = 3 ] && break
    > done; cat out; echo "status $status"
    quelmix: f.xml could not be restored (Input/output error); f.xml.BAK holds the original
    quelmix 1.0 - XML text-resource converter
    status 3
    $ cmp f.xml.BAK sample.xml && ls f.xml.quelmix-run
    f.xml.quelmix-run
    $ quelmix -b f.xml
    quelmix 1.0 - XML text-resource converter
    $ ls f.xml*
    f.xml
    f.xml.BAK

Status 128 + n: SIGINT just before the first edit, as the run reserves the
file's space. The file is as it was, and the run ends by the signal itself.

    $ cp sample.xml f.xml && rm -f f.xml.BAK f.xml.quelmix-run
    $ QUELMIX_FAULTS=signal:allocate:1:INT ~/faulty/quelmix -b f.xml
    quelmix: f.xml was not converted and is as it was; f.xml.BAK holds the original
    [130]
    $ cmp f.xml sample.xml && ls f.xml*
    f.xml
    f.xml.BAK
    $ tail -n 1 ~/faulty/quelmix.log
    * quelmix: summary direction=-b * status=130 elapsed=*s file=f.xml (glob)
