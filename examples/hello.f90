! hello in Fortran: every task says which one it is, asks for the output mode in force and the
! MP_PMLIGHTS setting, switches to ordered output and flushes, all through the library's
! by-reference bindings.
!   Build:  gfortran hello.f90 $(pkg-config --libs zul) -o hello_f
!   Run:    zul -procs 4 -labelio yes ./hello_f
program hello
  use, intrinsic :: iso_c_binding, only: c_int
  use, intrinsic :: iso_fortran_env, only: output_unit
  implicit none

  ! The task's place in the job has no by-reference binding; the C routine takes two pointers.
  interface
    integer(c_int) function mp_environ(ntasks, task) bind(c, name='_mp_environ')
      import :: c_int
      integer(c_int), intent(out) :: ntasks, task
    end function mp_environ
  end interface

  integer(c_int) :: ntasks, task
  integer :: mode, lights, fd, rc
  integer, parameter :: ordered = -2, stdout_fd = 1

  rc = mp_environ(ntasks, task)
  call mp_stdoutmode_query(mode)
  call mp_nlights(lights)
  write (output_unit, '(a,i0,a,i0,a,i0,a,i0)') 'hello from Fortran task ', task, ' of ', &
    ntasks, ': output mode ', mode, ', lights ', lights
  ! mp_flush empties the C library's stream; Fortran's unit has its own buffer.
  flush (output_unit)
  fd = stdout_fd
  call mp_flush(fd)

  mode = ordered
  call mp_stdout_mode(mode)
  call mp_stdoutmode_query(mode)
  write (output_unit, '(a,i0,a,i0)') 'Fortran task ', task, ' now in output mode ', mode
  ! Fortran's run-time empties its buffer only after the library has ended the task's exit
  ! handshake; flushing here keeps the line ahead of the exit request.
  flush (output_unit)
end program hello
